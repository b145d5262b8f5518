// Runs after library.js in the same page.
if (typeof libraryLoaded === "undefined") throw new Error("the library script did not run first");
console.log("two scripts: " + greet("page"));
finish(0);
