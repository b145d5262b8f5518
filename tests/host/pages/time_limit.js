// A page that never finishes while its element lives: the time limit ends the run, status 2.
document.embed("application/x-vexil-test", {});
setTimeout(function () { finish(0); }, 60000);
