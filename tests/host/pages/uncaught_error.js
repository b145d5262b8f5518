// An uncaught error ends the run with status 1.
throw new Error("boom");
