// Benchmark tool: starts a command and reports when the X screen first shows given colours.
//   quvira-bench-first-frame --color RRGGBB:N [--color ...] [--tolerance T] -- COMMAND [ARG...]
// Prints `EXEC <ms>` just before the command is started and, for each colour, `FRAME RRGGBB <ms>
// <pixels>` once at least N pixels of the screen are within T (per channel) of it; times are
// milliseconds since the epoch, so they compare with other processes' clocks. It waits for the
// command to end and exits with its status. It does not start the command while any of the
// colours is already shown.
//
// The screen is read only when the X server reports that something was drawn (Damage on the
// root window), so the tool costs next to nothing while the measured program starts.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rgb {
    int r = 0;
    int g = 0;
    int b = 0;
};

struct Target {
    std::string name; // as given, RRGGBB
    Rgb color;
    long min_pixels = 1;
    bool seen = false;
};

struct Options {
    std::vector<Target> targets;
    int tolerance = 3;
    std::vector<char*> command;
};

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// "RRGGBB:N"
std::optional<Target> parse_target(const std::string& text) {
    const std::string hex = text.substr(0, 6);
    if (text.size() < 8 || text[6] != ':' ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
    const long min_pixels = std::atol(text.c_str() + 7);
    if (min_pixels < 1) {
        return std::nullopt;
    }
    return Target{hex,
                  Rgb{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                      static_cast<int>(value & 0xff)},
                  min_pixels};
}

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[++i];
        if (name == "--color") {
            auto target = parse_target(value);
            if (!target) {
                return std::nullopt;
            }
            options.targets.push_back(std::move(*target));
        } else if (name == "--tolerance") {
            options.tolerance = std::atoi(value.c_str());
        } else {
            return std::nullopt;
        }
    }
    for (; i < argc; ++i) {
        options.command.push_back(argv[i]);
    }
    if (options.targets.empty() || options.command.empty()) {
        return std::nullopt;
    }
    options.command.push_back(nullptr);
    return options;
}

struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// A shared-memory image of the whole root window, refreshed with one request per look.
class ScreenGrab {
  public:
    static std::unique_ptr<ScreenGrab> create(Display* display) {
        std::unique_ptr<ScreenGrab> grab(new ScreenGrab(display));
        return grab->attached_ ? std::move(grab) : nullptr;
    }
    ~ScreenGrab() {
        if (attached_) {
            XShmDetach(display_, &info_);
        }
        if (image_) {
            XDestroyImage(image_);
        }
        if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(info_.shmaddr);
        }
    }
    ScreenGrab(const ScreenGrab&) = delete;
    ScreenGrab& operator=(const ScreenGrab&) = delete;

    // For each colour, how many pixels of the screen are within `tolerance` of it per channel.
    std::vector<long> count(const std::vector<Target>& targets, int tolerance) {
        std::vector<long> found(targets.size(), 0);
        if (!XShmGetImage(display_, root_, image_, 0, 0, AllPlanes)) {
            return found;
        }
        const auto near = [tolerance](unsigned char channel, int want) {
            return std::abs(static_cast<int>(channel) - want) <= tolerance;
        };
        for (int y = 0; y < image_->height; ++y) {
            const auto* row = reinterpret_cast<const unsigned char*>(image_->data) +
                              static_cast<long>(y) * image_->bytes_per_line;
            for (int x = 0; x < image_->width; ++x) {
                // 24-bit TrueColor in 32-bit little-endian pixels: B, G, R, unused.
                const unsigned char* p = row + static_cast<long>(x) * 4;
                for (size_t t = 0; t < targets.size(); ++t) {
                    const Rgb& c = targets[t].color;
                    if (near(p[2], c.r) && near(p[1], c.g) && near(p[0], c.b)) {
                        ++found[t];
                    }
                }
            }
        }
        return found;
    }

  private:
    explicit ScreenGrab(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
        const int screen = DefaultScreen(display);
        Visual* visual = DefaultVisual(display, screen);
        if (DefaultDepth(display, screen) != 24 || visual->red_mask != 0xff0000 ||
            visual->blue_mask != 0xff) {
            return;
        }
        image_ = XShmCreateImage(display, visual, 24, ZPixmap, nullptr, &info_,
                                 DisplayWidth(display, screen), DisplayHeight(display, screen));
        if (!image_ || image_->bits_per_pixel != 32) {
            return;
        }
        info_.shmid = shmget(IPC_PRIVATE,
                             static_cast<size_t>(image_->bytes_per_line) *
                                 static_cast<size_t>(image_->height),
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) {
            return;
        }
        info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        // Marked for removal now; it goes once both sides have detached.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
            image_->data = nullptr;
            return;
        }
        info_.readOnly = False;
        attached_ = XShmAttach(display, &info_);
        XSync(display, False);
    }

    Display* display_;
    Window root_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
};

int usage() {
    std::fprintf(stderr, "usage: quvira-bench-first-frame --color RRGGBB:N [--color ...] "
                         "[--tolerance T] -- COMMAND [ARG...]\n");
    return 2;
}

int exit_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        return usage();
    }
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
        std::fprintf(stderr, "quvira-bench-first-frame: cannot open the display\n");
        return 1;
    }
    int damage_event = 0;
    int damage_error = 0;
    if (!XDamageQueryExtension(display.get(), &damage_event, &damage_error) ||
        !XShmQueryExtension(display.get())) {
        std::fprintf(stderr, "quvira-bench-first-frame: the X server lacks DAMAGE or MIT-SHM\n");
        return 1;
    }
    auto grab = ScreenGrab::create(display.get());
    if (!grab) {
        std::fprintf(stderr, "quvira-bench-first-frame: cannot read a 24-bit screen\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display.get());
    // Drawing into any window below the root damages the root as well.
    const Damage damage = XDamageCreate(display.get(), root, XDamageReportNonEmpty);
    XSync(display.get(), False);

    auto& targets = options->targets;
    const auto any_shown = [&] {
        const auto counts = grab->count(targets, options->tolerance);
        for (size_t t = 0; t < targets.size(); ++t) {
            if (counts[t] >= targets[t].min_pixels) {
                return true;
            }
        }
        return false;
    };
    // The window of a program that was just ended may still be on the screen for a moment.
    for (int waited = 0; any_shown(); waited += 20) {
        if (waited >= 10000) {
            std::fprintf(stderr, "quvira-bench-first-frame: a colour is already on the screen\n");
            return 1;
        }
        usleep(20000);
    }
    XDamageSubtract(display.get(), damage, None, None);

    std::printf("EXEC %.3f\n", now_ms());
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("quvira-bench-first-frame: fork");
        return 1;
    }
    if (child == 0) {
        close(ConnectionNumber(display.get()));
        execvp(options->command[0], options->command.data());
        std::perror("quvira-bench-first-frame: exec");
        _exit(127);
    }

    size_t unseen = targets.size();
    const int fd = ConnectionNumber(display.get());
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return exit_status(status);
        }
        bool damaged = false;
        while (XPending(display.get())) {
            XEvent event;
            XNextEvent(display.get(), &event);
            damaged = damaged || event.type == damage_event + XDamageNotify;
        }
        if (damaged && unseen > 0) {
            // Clear first, so drawing that happens while we look raises a new event.
            XDamageSubtract(display.get(), damage, None, None);
            const double at = now_ms();
            const auto counts = grab->count(targets, options->tolerance);
            for (size_t t = 0; t < targets.size(); ++t) {
                if (!targets[t].seen && counts[t] >= targets[t].min_pixels) {
                    targets[t].seen = true;
                    --unseen;
                    std::printf("FRAME %s %.3f %ld\n", targets[t].name.c_str(), at, counts[t]);
                    std::fflush(stdout);
                }
            }
            if (unseen == 0) {
                XDamageDestroy(display.get(), damage);
                XSync(display.get(), False);
            }
        }
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) < 0 && errno != EINTR) {
            std::perror("quvira-bench-first-frame: poll");
            return 1;
        }
    }
}
