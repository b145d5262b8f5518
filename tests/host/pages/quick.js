// A page that ends at once after a short timer.
setTimeout(function () { console.log("quick: done"); finish(0); }, 10);
