/* A program that wants the whole core, for ever: on the controller's core it stands in for
 * a busy neighbour (the remote under load). What share of the core it gets is read from
 * outside. Runs until it is killed. */
int main(void) {
    volatile unsigned long rounds = 0;
    for (;;) {
        ++rounds;
    }
}
