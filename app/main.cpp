// ralvo-desk: the desktop program.
#include "u_DeskApp.h"

int main(int argc, char** argv) {
    return RunDesk(argc, argv);
}
