/*
 * Appends log lines to files named after the current time period and prunes old ones. Each Write
 * works out the period name under file_mutex_ and goes through switchTo when no file is open, the
 * period has changed or the open file is full. A switch opens the new file, moves the link and
 * leaves a job for the cleaner thread, which scans the directory in clean. Write takes
 * clean_mutex_ while holding file_mutex_, and the cleaner never takes file_mutex_, so the two
 * locks cannot deadlock.
 */
#include "logger/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrune::logger {

namespace {

constexpr std::string_view kMsgBothSet = "options MaxAge and RotationCount cannot be both set";
constexpr std::string_view kMsgNoPath = "log file path is empty";
constexpr std::string_view kMsgMkdirFailed = "failed to create directory ";
constexpr std::string_view kMsgOpenFailed = "failed to open file ";
constexpr std::string_view kMsgWriteFailed = "failed to write file ";
constexpr std::string_view kMsgNoFreeNumber = "no free file number after ";
constexpr std::string_view kMsgLinkFailed = "Failed to update log link, ";
constexpr std::string_view kMsgLinkNotOurs = " exists and is not a symbolic link";

constexpr int64_t kDefaultMaxAgeMinutes = int64_t{7} * 24 * 60;
// Longer periods would overflow the seconds arithmetic; one period then covers all of time.
constexpr int64_t kMaxRotationMinutes = int64_t{1} << 40;
constexpr int kMaxNumberedFiles = 1000000;
// Width of a %Y%m%d%H%M stamp with a four-digit year, such as 202112141150. parseSuffix splits
// names at this width, so it must change together with the format in periodName.
constexpr size_t kStampDigits = 12;

std::string errnoText(int err) {
    return std::system_category().message(err);
}

Error errnoError(std::string_view what, const std::string& path, int err) {
    std::string text;
    text.append(what).append(path).append(": ").append(errnoText(err));
    return Error(std::move(text));
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash at index 0 would otherwise give an empty directory name for a file directly under
    // the root.
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates every missing directory on the way to file.
Result<void> makeParents(const std::string& file) {
    auto slash = file.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return {};
    }
    const std::string dir = file.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    // Tries each prefix that ends before a slash, then the whole of dir: a/b/c gives a, a/b and
    // a/b/c. Starting at 1 skips the leading slash of an absolute path.
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, pos);
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return Fail(errnoError(kMsgMkdirFailed, part, ENOTDIR));
            }
            continue;
        }
        // EEXIST is tolerated because another process may create the directory between the stat
        // and the mkdir.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return Fail(errnoError(kMsgMkdirFailed, part, errno));
        }
    }
    return {};
}

// lstat does not follow links, so a dangling symbolic link also counts as a taken name.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool allDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Candidate {
    std::string name;
    std::string path;
    std::string stamp;
    uint64_t number = 0;  // 0 for the period's first file
    std::chrono::system_clock::time_point modified;
};

// Parses "<stamp>" or "<stamp>.<n>", the part of a rotated file's name after "<base>.".
std::optional<std::pair<std::string, uint64_t>> parseSuffix(std::string_view suffix) {
    // For app.log.202112141150.2 the suffix is 202112141150.2, which gives that stamp and number
    // 2; without the .2 the number is 0.
    if (suffix.size() < kStampDigits || !allDigits(suffix.substr(0, kStampDigits))) {
        return std::nullopt;
    }
    std::string stamp(suffix.substr(0, kStampDigits));
    suffix.remove_prefix(kStampDigits);
    if (suffix.empty()) {
        return std::make_pair(std::move(stamp), uint64_t{0});
    }
    // allDigits refuses empty text, so a name ending in a bare dot is not taken for a rotated
    // file.
    if (suffix.front() != '.' || !allDigits(suffix.substr(1))) {
        return std::nullopt;
    }
    uint64_t number = 0;
    auto [ptr, ec] = std::from_chars(suffix.data() + 1, suffix.data() + suffix.size(), number);
    // Digits too large for uint64_t come back as an error, so such a file is ignored instead of
    // getting a wrapped number.
    if (ec != std::errc() || ptr != suffix.data() + suffix.size()) {
        return std::nullopt;
    }
    return std::make_pair(std::move(stamp), number);
}

}  // namespace

Result<std::shared_ptr<RotateWriter>> RotateWriter::New(RotateOptions options, ClockFunc clock) {
    if (options.max_age > 0 && options.rotation_count > 0) {
        return Fail(std::string(kMsgBothSet));
    }
    if (options.path.empty()) {
        return Fail(std::string(kMsgNoPath));
    }
    if (!clock) {
        clock = [] { return std::chrono::system_clock::now(); };
    }
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<RotateWriter>(new RotateWriter(std::move(options), std::move(clock)));
}

RotateWriter::RotateWriter(RotateOptions options, ClockFunc clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
    // The thread uses the mutex, the condition variable and the flags at once, so it starts only
    // when all of them are constructed.
    cleaner_ = std::thread([this] { cleanLoop(); });
}

// Setting stopping_ under the lock keeps the cleaner from missing it between testing its condition
// and going to sleep. A clean-up already running finishes before join returns; one still waiting
// is dropped, because cleanLoop tests stopping_ first.
RotateWriter::~RotateWriter() {
    {
        std::scoped_lock lock(clean_mutex_);
        stopping_ = true;
    }
    clean_cv_.notify_all();
    cleaner_.join();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// With rotation_time 60, a line at 11:50 local time belongs to the period starting at 11:00 and
// gets a stamp ending in 1100. A rotation_time below 1 is raised to one minute, which also keeps
// the division below from dividing by zero.
std::string RotateWriter::periodName(std::chrono::system_clock::time_point now) const {
    const int64_t minutes = std::clamp<int64_t>(options_.rotation_time, 1, kMaxRotationMinutes);
    const int64_t period = minutes * 60;
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
    std::tm local{};
    localtime_r(&t, &local);
    // Align on the local wall clock: whole periods counted from the local epoch.
    const int64_t wall = static_cast<int64_t>(t) + local.tm_gmtoff;
    int64_t start = wall / period * period;
    // Division rounds towards zero, which is too late for times before the epoch: wall -30 with
    // period 60 gives 0, corrected here to -60.
    if (start > wall) {
        start -= period;
    }
    const auto start_t = static_cast<std::time_t>(start);
    std::tm tm{};
    // start already contains the local offset, so it is only split into fields; localtime_r would
    // add the offset a second time.
    gmtime_r(&start_t, &tm);
    char stamp[32];
    const size_t n = std::strftime(stamp, sizeof(stamp), "%Y%m%d%H%M", &tm);
    std::string name = options_.path;
    name.push_back('.');
    name.append(stamp, n);
    return name;
}

void RotateWriter::Write(std::string_view line) {
    std::unique_lock lock(file_mutex_);
    // Reading the clock under the lock makes the order of the times match the order of the writes,
    // so a delayed thread cannot switch back to an earlier period.
    const auto now = clock_();
    std::string period_name = periodName(now);
    const bool size_rotation = options_.rotation_size >= 1;
    // The size is tested before the line is written and lines are not split between files: with a
    // limit of 100 and 99 bytes written, a 50-byte line still goes into this file and the next one
    // starts another.
    const bool current_full = size_rotation && size_ >= options_.rotation_size;
    if (fd_ < 0 || period_name != period_name_ || current_full) {
        // The flag is true only when the open file of this same period is full; after a change of
        // period switchTo looks at the new file's size itself.
        auto switched = switchTo(period_name, fd_ >= 0 && period_name == period_name_);
        if (!switched) {
            // The lock is released first so that a slow standard error does not hold up other
            // writers. When the open failed, the old descriptor and period name are unchanged, so
            // the next line tries the switch again.
            lock.unlock();
            ReportWriteFailure(switched.error().Text());
            return;
        }
        requestClean(now);
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The message is built before unlocking, since file_ is guarded by the mutex and errno
            // could be overwritten by later calls.
            const Error err = errnoError(kMsgWriteFailed, file_, errno);
            lock.unlock();
            ReportWriteFailure(err.Text());
            return;
        }
        size_ += n;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

// Opens the file for period_name: the plain name, or when size rotation is on and that one is
// full (or the open file of the same period is), the first numbered name not yet taken.
Result<void> RotateWriter::switchTo(const std::string& period_name, bool current_full) {
    if (auto made = makeParents(period_name); !made) {
        return made;
    }
    const bool size_rotation = options_.rotation_size >= 1;
    std::string file = period_name;
    bool need_number = current_full;
    if (!need_number && size_rotation) {
        struct stat st {};
        // The period's plain file may be left from an earlier run and already full, although
        // nothing is open yet in this process.
        need_number = ::stat(file.c_str(), &st) == 0 && st.st_size >= options_.rotation_size;
    }
    if (need_number) {
        // Takes the first free number: with .1 and .2 present the result is .3. Existing numbered
        // files are not reopened, even if they have room left.
        int number = 1;
        for (; number <= kMaxNumberedFiles; ++number) {
            file = period_name + "." + std::to_string(number);
            if (!exists(file)) {
                break;
            }
        }
        if (number > kMaxNumberedFiles) {
            return Fail(std::string(kMsgNoFreeNumber).append(period_name));
        }
    }
    if (auto opened = openFile(file); !opened) {
        return opened;
    }
    // Recorded only after a successful open, because Write compares this name to decide whether a
    // switch is still due.
    period_name_ = period_name;
    updateLink(file);
    return {};
}

// Replaces the open file only once the new one is open, so a failure leaves fd_, file_ and size_
// as they were. The size starts at the file's present length, since appending may continue a file
// from an earlier run.
Result<void> RotateWriter::openFile(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return Fail(errnoError(kMsgOpenFailed, file, errno));
    }
    struct stat st {};
    int64_t size = 0;
    if (::fstat(fd, &st) == 0) {
        size = st.st_size;
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    file_ = file;
    size_ = size;
    return {};
}

// Points the link at file by renaming a fresh link over it, so readers never miss it. A regular
// file at the link path is somebody's data and is left alone.
void RotateWriter::updateLink(const std::string& file) {
    const std::string& link = options_.path;
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        if (!link_refused_) {
            link_refused_ = true;
            ReportOnStderr(std::string(kMsgLinkFailed).append(link).append(kMsgLinkNotOurs));
        }
        return;
    }
    // A temporary link left by an interrupted run has to go first, as symlink fails on an existing
    // name.
    const std::string tmp = link + "_symlink";
    ::unlink(tmp.c_str());
    // The target is the bare file name, resolved relative to the link's own directory; link and
    // log files share that directory.
    if (::symlink(baseOf(file).c_str(), tmp.c_str()) != 0 ||
        ::rename(tmp.c_str(), link.c_str()) != 0) {
        // Saved before the unlink, which may change errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        ReportOnStderr(
            std::string(kMsgLinkFailed).append(link).append(": ").append(errnoText(err)));
    }
}

std::string RotateWriter::CurrentFile() const {
    std::scoped_lock lock(file_mutex_);
    return file_;
}

// Called with file_mutex_ held, as it copies file_. There is a single slot: a newer job replaces
// one not yet started, which is enough because each clean-up scans the whole directory.
void RotateWriter::requestClean(std::chrono::system_clock::time_point now) {
    {
        std::scoped_lock lock(clean_mutex_);
        clean_job_ = CleanJob{file_, now};
    }
    clean_cv_.notify_all();
}

bool RotateWriter::WaitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(clean_mutex_);
    // The slot is emptied when the job is picked up, so clean_busy_ is needed to cover the time
    // until it is done.
    return clean_cv_.wait_for(lock, timeout, [this] { return !clean_job_ && !clean_busy_; });
}

void RotateWriter::cleanLoop() {
    std::unique_lock lock(clean_mutex_);
    while (true) {
        clean_cv_.wait(lock, [this] { return stopping_ || clean_job_.has_value(); });
        if (stopping_) {
            return;
        }
        CleanJob job = std::move(*clean_job_);
        clean_job_.reset();
        clean_busy_ = true;
        // The scan and the removals run unlocked, so a Write that switches files can leave its
        // next job without waiting for the disk.
        lock.unlock();
        clean(job);
        lock.lock();
        clean_busy_ = false;
        // Wakes callers of WaitIdle, who share this condition variable with the cleaner.
        clean_cv_.notify_all();
    }
}

void RotateWriter::clean(const CleanJob& job) const {
    const std::string dir = dirOf(options_.path);
    // The dot keeps the link itself and its _symlink temporary out of the matches.
    const std::string prefix = baseOf(options_.path) + ".";
    std::vector<Candidate> files;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    // readdir on a stream of our own is safe; only sharing one stream between threads is not.
    while (const dirent* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string_view name = e->d_name;
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) {
            continue;
        }
        auto suffix = parseSuffix(name.substr(prefix.size()));
        if (!suffix) {
            continue;
        }
        std::string path = dir == "/" ? "/" : dir + "/";
        path.append(name);
        struct stat st {};
        // lstat together with the regular-file test skips links and directories that happen to
        // carry a matching name.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        files.push_back({std::string(name), std::move(path), std::move(suffix->first),
                         suffix->second, modified});
    }
    ::closedir(d);

    const std::string keep = baseOf(job.keep);
    auto removable = [&](const Candidate& c) { return c.name != keep; };

    if (options_.rotation_count > 0) {
        // Stamps of equal width sort as text in time order, and numbers compare as integers, so
        // .10 comes after .9.
        std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
            return std::tie(a.stamp, a.number) < std::tie(b.stamp, b.number);
        });
        if (files.size() > options_.rotation_count) {
            // Five files with a count of 3 give drop 2, the two oldest. The file being written
            // counts towards the limit, and the size test above keeps the unsigned subtraction
            // from wrapping.
            const size_t drop = files.size() - static_cast<size_t>(options_.rotation_count);
            for (size_t i = 0; i < drop; ++i) {
                if (removable(files[i])) {
                    ::unlink(files[i].path.c_str());
                }
            }
        }
        return;
    }
    // A positive max_age is used as it is, 0 selects the seven-day default, and a negative value
    // turns removal by age off.
    const int64_t max_age = options_.max_age > 0    ? options_.max_age
                            : options_.max_age == 0 ? kDefaultMaxAgeMinutes
                                                    : 0;
    if (max_age <= 0) {
        return;
    }
    // Age is measured from the time of the switch that asked for the clean-up, against each file's
    // last modification and not its stamp.
    const auto cutoff = job.now - std::chrono::minutes(max_age);
    for (const auto& c : files) {
        if (c.modified < cutoff && removable(c)) {
            ::unlink(c.path.c_str());
        }
    }
}

}  // namespace kestrune::logger
