// A page that blocks the main thread: the watchdog ends the run shortly after the time limit.
var start = Date.now();
while (Date.now() - start < 30000) {}
finish(0);
