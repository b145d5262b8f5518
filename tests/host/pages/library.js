// A library script: what it defines is there for the scripts after it in the same page.
var libraryLoaded = true;
function greet(who) { return "hello, " + who; }
