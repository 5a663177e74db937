// The pseudo-terminal's line speed through termios2, which reports any rate;
// kept apart because its header cannot share a unit with <termios.h>.

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...);

uint32_t SimPtyLineRate(int masterFd) {
    termios2 t{};
    if (ioctl(masterFd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}
