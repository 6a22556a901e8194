#include "app/kerlon_run/startup.h"
#include "quorra/console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A program started with a standard stream closed (a wrapper or a service
// manager that closes the descriptors) would hand descriptors 0, 1 and 2 to
// the first files and sockets it opens, and the console would be written
// into its result logs. Those that are closed are opened onto /dev/null
// before anything else is opened.
void openClosedStandardStreams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor: fd itself, those below it being open.
        // Without /dev/null (a bare chroot) the root folder holds the place:
        // writes to it fail and go nowhere.
        int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) opened = ::open("/", O_RDONLY | O_DIRECTORY);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    openClosedStandardStreams();
    // Every console line written whole, whichever thread prints it.
    console::Console console;
    return kerlonMain(argc, argv);
}
