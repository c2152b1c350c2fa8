/* The floor of a controller that spins on one access test: nothing but that test, the
 * read of the first line and its echo, in the current directory. It removes the file
 * itself so that the next one can come. Runs until it is killed. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    static char line[1000];
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (;;) {
        if (access("Commands.txt", W_OK) == -1) {
            continue;
        }
        FILE* file = fopen("Commands.txt", "r");
        if (file == NULL) {
            return 1;
        }
        if (fgets(line, sizeof line, file) == NULL) {
            line[0] = '\0';
        }
        fclose(file);
        printf("commandsLine='%s'\n", line);
        unlink("Commands.txt");
    }
}
