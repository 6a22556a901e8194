// MicaNTRIP: the RTSP/RTP and UDP transports. Not available in this build:
// both refuse the connection as fatal.
#include "drivers/ntrip/ntrip.h"

#include <cstdio>

int MicaNTRIP::processRTP()
{
    std::fprintf(stderr, "MicaNTRIP::processRTP: RTSP/RTP transport not available\n");
    return NR_FATAL;
}

int MicaNTRIP::processUDP()
{
    std::fprintf(stderr, "MicaNTRIP::processUDP: UDP transport not available\n");
    return NR_FATAL;
}
