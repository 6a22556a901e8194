// A file of the test's own in place of one of the machine's (/etc/resolv.conf,
// /etc/hosts, /etc/nsswitch.conf) inside a private mount namespace, also where
// the machine's file is a symbolic link: to a file that is there (bound over
// that file), or to one that is not (systemd-resolved installed and not
// running: /etc/resolv.conf leads to /run/systemd/resolve/stub-resolv.conf,
// which is absent). An absent target under /run is made on a tmpfs mounted
// on its deepest folder that is there, inside the namespace alone; an absent
// target elsewhere is refused with a line that names it.
//
// A shell function, so that a test's `unshare -m ... sh -c` and a test tool
// run the same words:  bind_over FILE PATH. It holds no single quote, so it
// may stand inside sh -c '...'.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kerlon::test {

inline const char* const kBindOverShell = R"sh(bind_over() {
    target=$(readlink -m "$2") || return 1
    if [ ! -e "$target" ]; then
        dir=${target%/*}
        while [ -n "$dir" ] && [ ! -d "$dir" ]; do dir=${dir%/*}; done
        case "$dir/" in
        /run/*) ;;
        *) echo "bind_over: $2 leads to $target, which is absent and not under /run" >&2; return 1 ;;
        esac
        mount -t tmpfs -o mode=0755 kerlon-private "$dir" && mkdir -p "${target%/*}" && : >"$target" || return 1
    fi
    mount --bind "$1" "$target"
}
)sh";

// The exit status of script run by sh with args ($1, ...), in this process's
// namespaces and without the tests' preload libraries; -1 when it did not
// run or did not exit. It writes on this process's standard error.
inline int shellStatus(const std::string& script, const std::vector<std::string>& args = {})
{
    std::vector<std::string> words = { "sh", "-c", script, "sh" };
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// bind_over file path, in this process's mount namespace; true when it
// succeeded. What failed is on standard error.
inline bool bindOver(const std::string& file, const std::string& path)
{
    return shellStatus(std::string(kBindOverShell) + "bind_over \"$1\" \"$2\"", { file, path }) == 0;
}

} // namespace kerlon::test
