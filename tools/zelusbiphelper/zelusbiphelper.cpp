// zelusbiphelper: the only privileged step of the USB/IP export. It is installed setuid root and
// does exactly two things:
//   zelusbiphelper --modprobe
//       loads the usbip-host kernel module with the fixed modprobe program and a clean environment;
//   zelusbiphelper --write-to-sys PATH VALUE
//       writes VALUE into PATH, where PATH is, as written, one of the sysfs files the export
//       writes and still lies under /sys once symbolic links are resolved, and VALUE has the form
//       that file takes, and the device the write names (in the path or the value) is one whose
//       node /dev/bus/usb/BBB/DDD the calling (real) user may open for writing: the helper
//       must not let anyone detach, claim or export a device they could not use themselves.
// Everything else is refused with exit status 2 and a message on standard error; a write or
// module load that fails ends with status 1. No shell, no search path, nothing from the caller's
// environment is used.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t maxPathLength = 512;
constexpr size_t maxValueLength = 64;

int refuse(const std::string &message)
{
    std::fprintf(stderr, "zelusbiphelper: refused: %s\n", message.c_str());
    return 2;
}

int failed(const std::string &message)
{
    std::fprintf(stderr, "zelusbiphelper: %s: %s\n", message.c_str(), std::strerror(errno));
    return 1;
}

std::string sysfsRoot()
{
#ifdef ZEL_USBIP_FIXTURE_BUILD
    const char *root = std::getenv("ZEL_USBIP_FIXTURE_ROOT");
    return root ? std::string(root) : std::string();
#else
    return "/sys";
#endif
}

std::string devRoot()
{
#ifdef ZEL_USBIP_FIXTURE_BUILD
    const char *root = std::getenv("ZEL_USBIP_FIXTURE_DEV_ROOT");
    return root ? std::string(root) : std::string();
#else
    return "/dev";
#endif
}

bool isDigits(const std::string &s, size_t maxLength)
{
    if (s.empty() || s.size() > maxLength)
        return false;
    for (const char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// "<bus>-<port>[.<port>]...", as the kernel names USB devices (e.g. 3-6.1.3.1).
bool isBusId(const std::string &s)
{
    if (s.size() > 32)
        return false;
    const size_t dash = s.find('-');
    if (dash == std::string::npos || !isDigits(s.substr(0, dash), 3))
        return false;
    std::string rest = s.substr(dash + 1);
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = rest.find('.', start);
        const std::string part = rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!isDigits(part, 3) || ++parts > 7)
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

bool isDriverName(const std::string &s)
{
    if (s.empty() || s.size() > 64 || s == "." || s == "..")
        return false;
    for (const char c : s) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t slash = s.find('/', start);
        parts.push_back(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Checks PATH (relative to the sysfs root, as written) against the files the export writes and
// VALUE against that file's form, and names in busId the device the write acts on. Returns an
// empty string when both are acceptable.
std::string checkTarget(const std::vector<std::string> &p, const std::string &value, std::string &busId)
{
    // p holds the components after the root: bus usb drivers|devices ...
    if (p.size() < 4 || p[0] != "bus" || p[1] != "usb")
        return "not a USB sysfs file";
    if (p[2] == "drivers") {
        if (p.size() == 5 && p[3] == "usbip-host" && p[4] == "match_busid") {
            if ((value.rfind("add ", 0) == 0 || value.rfind("del ", 0) == 0) && isBusId(value.substr(4))) {
                // Taking a bus id off the list only keeps usbip-host from claiming the device later;
                // it takes nothing from anyone and must work after the device is gone.
                if (value.rfind("add ", 0) == 0)
                    busId = value.substr(4);
                return {};
            }
            return "match_busid takes \"add <bus id>\" or \"del <bus id>\"";
        }
        if (p.size() == 5 && isDriverName(p[3]) && p[4] == "bind") {
            busId = value;
            return isBusId(value) ? std::string() : "bind takes a bus id";
        }
        if (p.size() == 6 && p[3] == "usbip-host" && isBusId(p[4])) {
            busId = p[4];
            if (p[5] == "usbip_sockfd")
                return isDigits(value, 9) ? std::string() : "usbip_sockfd takes a descriptor number";
            if (p[5] == "usbip_release")
                return value == "1" ? std::string() : "usbip_release takes 1";
        }
        return "not a file the USB/IP export writes";
    }
    if (p[2] == "devices" && isBusId(p[3])) {
        busId = p[3];
        if (p.size() == 5 && p[4] == "usbip_release")
            return value == "1" ? std::string() : "usbip_release takes 1";
        if (p.size() == 6 && p[4] == "driver" && p[5] == "unbind")
            return value == p[3] ? std::string() : "unbind takes the device's own bus id";
        return "not a file the USB/IP export writes";
    }
    return "not a file the USB/IP export writes";
}

// The first line of a small sysfs attribute, read without following a link in its last part.
bool readAttribute(const std::string &path, std::string &text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return false;
    text.assign(buffer, static_cast<size_t>(n));
    const size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    return true;
}

class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    { }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Whether the real user (real uid, real gid, supplementary groups; never the effective root)
// may open the file behind fd, an O_PATH descriptor, for writing. The kernel decides, so access
// control lists count as well as the mode.
bool realUserMayWrite(int fd)
{
    if (::faccessat(fd, "", W_OK, AT_EMPTY_PATH) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // Kernels before faccessat2 take no AT_EMPTY_PATH; the descriptor's proc link names the
    // same open file, so no path can be swapped in between.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::access(self.c_str(), W_OK) == 0;
}

// Refuses (returns the reason) a device whose node the real user cannot open for writing. The
// node is found from the device's bus and device numbers and must be the character device that
// sysfs names for it; no symbolic link is followed below the device root.
std::string checkDeviceAccess(const std::string &busId)
{
    const std::string what = "device " + busId + ": ";
    const std::string root = devRoot();
    if (root.empty() || root[0] != '/')
        return what + "no device root";
    const std::string sysfsDevice = sysfsRoot() + "/bus/usb/devices/" + busId + "/";
    std::string busnum;
    std::string devnum;
    std::string dev;
    if (!readAttribute(sysfsDevice + "busnum", busnum) || !isDigits(busnum, 3)
        || !readAttribute(sysfsDevice + "devnum", devnum) || !isDigits(devnum, 3))
        return what + "no bus or device number";
    unsigned int devMajor = 0;
    unsigned int devMinor = 0;
    char rest = 0;
    if (!readAttribute(sysfsDevice + "dev", dev)
        || std::sscanf(dev.c_str(), "%u:%u%c", &devMajor, &devMinor, &rest) != 2)
        return what + "no device numbers";

    char bus[8];
    char device[8];
    std::snprintf(bus, sizeof bus, "%03d", std::atoi(busnum.c_str()));
    std::snprintf(device, sizeof device, "%03d", std::atoi(devnum.c_str()));
    const std::string node = root + "/bus/usb/" + bus + "/" + device;

    Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Fd busDir(::openat(dir.get(), "bus", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd usbDir(::openat(busDir.get(), "usb", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd numberDir(::openat(usbDir.get(), bus, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd file(::openat(numberDir.get(), device, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0)
        return what + "no device node " + node;
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISCHR(info.st_mode))
        return what + node + " is not a device node";
    if (info.st_rdev != makedev(devMajor, devMinor))
        return what + node + " is another device";
    if (!realUserMayWrite(file.get()))
        return what + "you may not write to " + node;
    return {};
}

int writeToSys(const std::string &path, const std::string &value)
{
    const std::string root = sysfsRoot();
    if (root.empty() || root[0] != '/')
        return refuse("no sysfs root");
    if (path.size() > maxPathLength)
        return refuse("path too long");
    if (value.empty() || value.size() > maxValueLength)
        return refuse("value empty or too long");
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return refuse("control character in path");
    }
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return refuse("control character in value");
    }
    if (path.compare(0, root.size() + 1, root + "/") != 0)
        return refuse("path is not under " + root);
    const std::vector<std::string> parts = split(path.substr(root.size() + 1));
    for (const std::string &part : parts) {
        if (part.empty() || part == "." || part == "..")
            return refuse("path is not in canonical form");
    }
    std::string busId;
    const std::string problem = checkTarget(parts, value, busId);
    if (!problem.empty())
        return refuse(problem);

    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return failed("cannot resolve " + path);
    char resolvedRoot[PATH_MAX];
    if (!::realpath(root.c_str(), resolvedRoot))
        return failed("cannot resolve " + root);
    const std::string inside = std::string(resolvedRoot) + "/";
    if (std::string(resolved).compare(0, inside.size(), inside) != 0)
        return refuse("path leads outside " + root);

    // Last before the write, so that the device checked is the one written for, short of a
    // replug in between.
    const std::string denied = busId.empty() ? std::string() : checkDeviceAccess(busId);
    if (!denied.empty())
        return refuse(denied);

    const int fd = ::open(resolved, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return failed("cannot open " + path);
    const ssize_t written = ::write(fd, value.data(), value.size());
    if (written != static_cast<ssize_t>(value.size())) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return failed("cannot write " + path);
    }
    if (::close(fd) != 0)
        return failed("cannot write " + path);
    return 0;
}

int modprobe()
{
#ifdef ZEL_USBIP_FIXTURE_BUILD
    const std::string log = sysfsRoot() + "/modprobe.log";
    if (sysfsRoot().empty())
        return refuse("no sysfs root");
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "usbip-host\n", 11) != 11)
        return failed("cannot record modprobe");
    ::close(fd);
    return 0;
#else
    const char *program = ::access("/sbin/modprobe", X_OK) == 0 ? "/sbin/modprobe" : "/usr/sbin/modprobe";
    char *const argv[] = {const_cast<char *>("modprobe"), const_cast<char *>("usbip-host"), nullptr};
    char *const envp[] = {const_cast<char *>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0)
        return failed("cannot fork");
    if (pid == 0) {
        ::execve(program, argv, envp);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failed("cannot wait for modprobe");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "zelusbiphelper: modprobe usbip-host failed\n");
        return 1;
    }
    return 0;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    ::umask(077);
    if (argc == 2 && std::strcmp(argv[1], "--modprobe") == 0)
        return modprobe();
    if (argc == 4 && std::strcmp(argv[1], "--write-to-sys") == 0)
        return writeToSys(argv[2], argv[3]);
    return refuse("usage: zelusbiphelper --modprobe | --write-to-sys PATH VALUE");
}
