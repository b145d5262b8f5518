/* Takes no arguments, touches no state and always answers 0. */
int vexil_softtoken_placeholder(void) { return 0; }
