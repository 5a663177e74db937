// The pseudo-terminal's line speed and frame through termios2, which reports any
// rate; kept apart because its header cannot share a unit with <termios.h>.

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstdint>

extern "C" int ioctl(int fd, unsigned long request, ...);

uint32_t SimPtyLineRate(int masterFd) {
    termios2 t{};
    if (ioctl(masterFd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

int64_t SimPtyByteTimeUs(int masterFd) {
    termios2 t{};
    if (ioctl(masterFd, TCGETS2, &t) != 0 || t.c_ospeed == 0) return 0;
    int bits = 1; // start bit
    switch (t.c_cflag & CSIZE) {
    case CS5:
        bits += 5;
        break;
    case CS6:
        bits += 6;
        break;
    case CS7:
        bits += 7;
        break;
    default:
        bits += 8;
        break;
    }
    if (t.c_cflag & PARENB) ++bits;
    bits += (t.c_cflag & CSTOPB) ? 2 : 1;
    const int64_t us = (int64_t(bits) * 1000000 + t.c_ospeed / 2) / t.c_ospeed;
    return us > 0 ? us : 1;
}
