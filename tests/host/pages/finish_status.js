// finish with a status that no exit status can carry: the run fails instead of reading 256 as 0.
finish(256);
