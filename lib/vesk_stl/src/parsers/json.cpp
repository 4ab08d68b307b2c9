#include "parsers/json.h"

#include "log/log.h"
#include "stl/fstream.h"

#include <nlohmann/json.hpp>

#include "stl/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace stl {
namespace parser {

// The configuration lines begin with the level marker, without the
// file-and-line prefix (LOG_MARK); the stream's own open lines carry it.

namespace {

using stream::FStream;

std::filesystem::path appendToPath(const std::filesystem::path& path, const char* suffix)
{
    return std::filesystem::path(path.native() + suffix);
}

// The whole file in one read, each failure logged: DoesNotExist when it does
// not open, ReadError when the read comes out short (an empty file is read
// whole). The file is closed again on return.
JSONError readWhole(const std::filesystem::path& path, std::vector<UInt8T>& data)
{
    // A FIFO, a device or a directory in the file's place is no file: it is
    // never waited on nor read.
    FStream file;
    if (!file.openRegular(path, stream::FF_R)) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be open." << stl::endl;
        return JSONError::DoesNotExist;
    }
    const SizeT size = file.size();
    // A size no buffer can hold is a device or pipe, not a configuration file.
    data.resize(size < static_cast<SizeT>(1) << 30 ? static_cast<size_t>(size) : 0);
    const SizeT count = file.read(data.data(), data.size());
    if (count != size) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be read. [read size: " << count << "]" << stl::endl;
        return JSONError::ReadError;
    }
    return JSONError::Ok;
}

// No callback, exceptions on, comments not allowed. False (after its line)
// when the text is not JSON.
bool parse(const std::filesystem::path& path, const std::vector<UInt8T>& data, nlohmann::json& json)
{
    try {
        json = nlohmann::json::parse(data.begin(), data.end(), nullptr, true, false);
        return true;
    } catch (...) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be parsed." << stl::endl;
        return false;
    }
}

// The directory entry of a renamed file must reach the disk too, or a power
// cut can bring back the old file after the save reported success.
void syncDirectory(const std::filesystem::path& path)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd != -1) {
        ::fsync(fd);
        ::close(fd);
    }
}

// One text per file, however the path to it is written.
std::string pathKey(const std::filesystem::path& path)
{
    std::error_code error;
    std::filesystem::path key = std::filesystem::absolute(path, error);
    if (error) {
        key = path;
    }
    return key.lexically_normal().native();
}

// The process-wide lock of one file: saves of a path run one after the
// other whichever thread asks.
stl::Mutex& pathLock(const std::filesystem::path& path)
{
    static stl::Mutex guard;
    static std::map<std::string, std::unique_ptr<stl::Mutex>> locks;
    const std::string key = pathKey(path);
    stl::LockGuard<> hold(guard);
    std::unique_ptr<stl::Mutex>& lock = locks[key];
    if (!lock) {
        lock = std::make_unique<stl::Mutex>();
    }
    return *lock;
}

// The files whose content was last found not to load: text that is not
// JSON, or JSON that its loader refused. Such a file is no good copy: it
// never becomes a backup, and it is kept aside before anything replaces it.
// A mark holds for the file as it was when marked: one written since (by
// hand, say) is judged afresh.
class Suspects {
public:
    void mark(const std::filesystem::path& path, bool suspect)
    {
        const std::string key = pathKey(path);
        const Stamp stamp = stampOf(path);
        stl::LockGuard<> hold(m_lock);
        if (suspect) {
            m_paths[key] = stamp;
        } else {
            m_paths.erase(key);
        }
    }

    bool marked(const std::filesystem::path& path) const
    {
        const std::string key = pathKey(path);
        const Stamp stamp = stampOf(path);
        stl::LockGuard<> hold(m_lock);
        const auto found = m_paths.find(key);
        return found != m_paths.end() && found->second == stamp;
    }

    // Which copy the last JSON_load of a path delivered.
    void delivered(const std::filesystem::path& path, bool fromBackup)
    {
        const std::string key = pathKey(path);
        stl::LockGuard<> hold(m_lock);
        if (fromBackup) {
            m_fromBackup.insert(key);
        } else {
            m_fromBackup.erase(key);
        }
    }

    bool deliveredBackup(const std::filesystem::path& path) const
    {
        const std::string key = pathKey(path);
        stl::LockGuard<> hold(m_lock);
        return m_fromBackup.count(key) != 0;
    }

private:
    // Which file stands at a path: it changes when the file is written or
    // replaced.
    struct Stamp {
        UInt64T inode = 0;
        Int64T size = -1;
        Int64T modified = 0;
        bool operator==(const Stamp& other) const
        {
            return inode == other.inode && size == other.size && modified == other.modified;
        }
    };

    static Stamp stampOf(const std::filesystem::path& path)
    {
        Stamp stamp;
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0) {
            stamp.inode = static_cast<UInt64T>(status.st_ino);
            stamp.size = static_cast<Int64T>(status.st_size);
            stamp.modified = static_cast<Int64T>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
        }
        return stamp;
    }

    mutable stl::Mutex m_lock;
    std::map<std::string, Stamp> m_paths;
    std::set<std::string> m_fromBackup;
};

Suspects& suspects()
{
    static Suspects instance;
    return instance;
}

// Open to the descriptor, which the lock on a temporary file needs.
class TemporaryFile : public FStream {
public:
    using FStream::FStream;
    int descriptor() const { return fd(); }
};

const char* const kTemporaryMark = ".tmp";

// Removes the temporary siblings of `target` that no save is writing any
// more: a save holds an exclusive lock on its temporary file until it is
// renamed or removed, and the system drops that lock when the process dies,
// so a file nobody locks is what a killed save left behind. The one fixed
// name earlier saves used goes the same way.
void removeLeftovers(const std::filesystem::path& target)
{
    const std::string prefix = target.filename().native() + kTemporaryMark;
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            (name.size() != prefix.size() && name[prefix.size()] != '.')) {
            continue;
        }
        std::error_code ignored;
        if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) {
            continue;
        }
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd == -1) {
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

// A name no other save uses: the process and a count of its saves.
std::filesystem::path temporaryPath(const std::filesystem::path& target)
{
    static std::atomic<UInt32T> count{0};
    return appendToPath(target, (std::string(kTemporaryMark) + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(count.fetch_add(1) + 1))
                                    .c_str());
}

// Puts `data` at `target` so that the target holds either its previous
// content (or nothing) or all of the new one, never a part. The temporary
// sibling is named after `base`, whose next write removes what a killed one
// left. Without `replace` nothing that stands at the target is ever written
// over: the write then fails with NoAccess. The caller holds the lock of
// `base`.
JSONError putFile(const std::filesystem::path& base, const std::filesystem::path& target, const UInt8T* data,
                  SizeT size, bool replace)
{
    removeLeftovers(base);
    // Beside the target (the same file system, so the rename is atomic).
    const std::filesystem::path temporary = temporaryPath(base);
    JSONError result = JSONError::Ok;
    {
        TemporaryFile file(temporary, stream::FF_W | stream::FF_Trunc | stream::FF_Create);
        if (!file.isOpen()) {
            LOG_MARK(Error) << "File \"" << target << "\" not open!" << stl::endl;
            return JSONError::NoAccess;
        }
        // Held until the file is closed: marks it as in use, not left over.
        ::flock(file.descriptor(), LOCK_EX | LOCK_NB);
        if (file.write(data, size) != size || !file.sync()) {
            LOG_MARK(Error) << "File \"" << target << "\" could not be written!" << stl::endl;
            result = JSONError::WriteError;
        }
        struct stat status {};
        const bool taken = !replace && ::lstat(target.c_str(), &status) == 0;
        if (result == JSONError::Ok && (taken || std::rename(temporary.c_str(), target.c_str()) != 0)) {
            // Something stands at the target that may not be written over,
            // or the target is a directory or cannot be replaced.
            LOG_MARK(Error) << "File \"" << target << "\" not open!" << stl::endl;
            result = JSONError::NoAccess;
        }
        if (result != JSONError::Ok) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return result;
        }
    }
    syncDirectory(target);
    return JSONError::Ok;
}

// Puts `data` in place of `path`. The caller holds the path's lock.
JSONError replaceFile(const std::filesystem::path& path, const UInt8T* data, SizeT size)
{
    // Only a regular file is replaced: a FIFO, a device or a directory that
    // stands in its place is somebody else's, and the save fails.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        LOG_MARK(Error) << "File \"" << path << "\" not open!" << stl::endl;
        return JSONError::NoAccess;
    }
    return putFile(path, path, data, size, true);
}

// One copy beside a file: "<path>.invalid" is number 1, "<path>.invalid.<n>"
// number n.
struct KeptCopy {
    UInt64T number;
    std::filesystem::path path;
    bool regular;
    // When it was written, as its modification time says; `ahead` when that
    // lies after the time of the listing.
    bool ahead;
    Int64T seconds;
    Int64T nanoseconds;
};

// Oldest first. A copy dated after now was written before the clock went
// back (a board without a clock of its own starts its day before the time
// is set), so it is older than every copy dated up to now. Equal times, as
// a file system that keeps whole seconds gives, go by number.
bool olderCopy(const KeptCopy& a, const KeptCopy& b)
{
    return std::make_tuple(!a.ahead, a.seconds, a.nanoseconds, a.number) <
           std::make_tuple(!b.ahead, b.seconds, b.nanoseconds, b.number);
}

// Longer numbers are no copy of ours: every number of up to 19 digits fits.
constexpr SizeT kCopyDigitsMax = 19;
constexpr UInt64T kCopyNumberMax = 9999999999999999999u;

std::filesystem::path copyPath(const std::filesystem::path& first, UInt64T number)
{
    return number <= 1 ? first : appendToPath(first, ("." + std::to_string(number)).c_str());
}

// The number of a copy named `name` beside the first copy's name, 0 for any
// other name (a temporary file, a number with a leading zero).
UInt64T copyNumber(const std::string& name, const std::string& first)
{
    if (name.compare(0, first.size(), first) != 0) {
        return 0;
    }
    if (name.size() == first.size()) {
        return 1;
    }
    const std::string digits = name.substr(first.size() + 1);
    if (name[first.size()] != '.' || digits.empty() || digits.size() > kCopyDigitsMax || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return std::stoull(digits);
}

// Whatever stands under a copy's name, oldest first (olderCopy).
std::vector<KeptCopy> keptCopies(const std::filesystem::path& path)
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::filesystem::path first = JSON_invalidPath(path);
    const std::string firstName = first.filename().native();
    std::filesystem::path dir = first.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::vector<KeptCopy> copies;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const UInt64T number = copyNumber(it->path().filename().native(), firstName);
        if (number == 0) {
            continue;
        }
        const std::filesystem::path copy = copyPath(first, number);
        struct stat status {};
        const bool found = ::lstat(copy.c_str(), &status) == 0;
        const Int64T seconds = found ? static_cast<Int64T>(status.st_mtim.tv_sec) : 0;
        const Int64T nanoseconds = found ? static_cast<Int64T>(status.st_mtim.tv_nsec) : 0;
        const bool ahead = std::make_pair(seconds, nanoseconds) >
                           std::make_pair(static_cast<Int64T>(now.tv_sec), static_cast<Int64T>(now.tv_nsec));
        copies.push_back({number, copy, found && S_ISREG(status.st_mode), ahead, seconds, nanoseconds});
    }
    std::sort(copies.begin(), copies.end(), olderCopy);
    return copies;
}

// Tries for a free name when one is taken behind the listing's back.
constexpr UInt64T kCopyNameTries = 100;

// The name the next copy of `path` is kept under, beside the copies kept
// before (keptCopies): numbered after the highest of them, and free. The
// caller holds the lock of the first copy's name.
std::filesystem::path nextCopyPath(const std::filesystem::path& path, const std::vector<KeptCopy>& copies)
{
    const std::filesystem::path first = JSON_invalidPath(path);
    UInt64T number = 1;
    for (const KeptCopy& copy : copies) {
        number = std::max(number, copy.number + 1);
    }
    if (number > kCopyNumberMax) {
        // Only a name put there by hand comes this far: the lowest free one,
        // still counted against the bound.
        number = 2;
    }
    struct stat status {};
    for (UInt64T tries = 1; tries < kCopyNameTries && ::lstat(copyPath(first, number).c_str(), &status) == 0;
         ++tries) {
        ++number;
    }
    return copyPath(first, number);
}

// Puts a file that did not load beside itself as a new copy numbered after
// those kept before (see JSON_invalidCopies), so that whatever replaces it
// loses nothing of it, and no earlier copy is written over. Past
// JSON_INVALID_COPY_MAX the oldest numbered copies go, whatever their
// numbers, each named in a Warning; the one just written never does, and
// the first, "<path>.invalid", may be all that is left of what an earlier
// build put aside and always stays. The caller holds the path's lock. An
// empty file holds nothing to keep.
JSONError keepInvalid(const std::filesystem::path& path, const std::vector<UInt8T>& data)
{
    if (data.empty()) {
        return JSONError::Ok;
    }
    const std::filesystem::path first = JSON_invalidPath(path);
    stl::LockGuard<> hold(pathLock(first));
    const std::vector<KeptCopy> copies = keptCopies(path);
    const std::filesystem::path kept = nextCopyPath(path, copies);
    const JSONError result = putFile(first, kept, data.data(), data.size(), false);
    if (result != JSONError::Ok) {
        return result;
    }
    LOG_MARK(Warning) << "Config \"" << path << "\" did not load, kept as \"" << kept << "\"" << stl::endl;

    SizeT count = 1;
    for (const KeptCopy& copy : copies) {
        count += copy.regular ? 1 : 0;
    }
    for (const KeptCopy& copy : copies) {
        if (count <= JSON_INVALID_COPY_MAX) {
            break;
        }
        if (copy.number > 1 && copy.regular) {
            std::error_code error;
            if (std::filesystem::remove(copy.path, error)) {
                LOG_MARK(Warning) << "Config \"" << path << "\" keeps at most " << JSON_INVALID_COPY_MAX
                                  << " copies, the oldest \"" << copy.path << "\" removed" << stl::endl;
                --count;
            }
        }
    }
    return JSONError::Ok;
}

// Replaces a file with `data`, keeping its content first when it was found
// not to load. The caller holds the path's lock.
JSONError replaceKeeping(const std::filesystem::path& path, const UInt8T* data, SizeT size)
{
    if (suspects().marked(path)) {
        std::vector<UInt8T> old;
        if (readWhole(path, old) == JSONError::Ok) {
            const JSONError kept = keepInvalid(path, old);
            if (kept != JSONError::Ok) {
                return kept;
            }
        }
    }
    const JSONError result = replaceFile(path, data, size);
    if (result == JSONError::Ok) {
        suspects().mark(path, false);
    }
    return result;
}

// The file as it is before a save: a good copy goes to the backup (Ok); a
// file that does not load, or that its loader refused, never does: it is
// kept as a copy beside it instead (ParserError once kept, or for an empty
// file). DoesNotExist: no file to keep. The caller holds the path's lock.
JSONError secureOld(const std::filesystem::path& path, bool keep)
{
    std::vector<UInt8T> data;
    const JSONError read = readWhole(path, data);
    if (read != JSONError::Ok) {
        return read;
    }
    nlohmann::json ignored;
    if (suspects().marked(path) || !parse(path, data, ignored)) {
        if (keep) {
            const JSONError kept = keepInvalid(path, data);
            if (kept != JSONError::Ok) {
                return kept;
            }
        }
        return JSONError::ParserError;
    }
    const std::filesystem::path backup = JSON_backupPath(path);
    stl::LockGuard<> hold(pathLock(backup));
    return replaceKeeping(backup, data.data(), data.size());
}

} // namespace

bool JSON_nestsDeeperThan(const char* text, SizeT size, SizeT limit, bool stopAtNul)
{
    SizeT depth = 0;
    bool inString = false;
    bool escaped = false;
    for (SizeT i = 0; i < size; ++i) {
        const char c = text[i];
        if (c == '\0' && stopAtNul) {
            break;
        }
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) {
                return true;
            }
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return false;
}

nlohmann::json JSON_parseBounded(const std::string& text, SizeT valueMax)
{
    SizeT values = 0;
    const auto count = [&values, valueMax](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (event == nlohmann::json::parse_event_t::value || event == nlohmann::json::parse_event_t::object_start ||
            event == nlohmann::json::parse_event_t::array_start) {
            if (++values > valueMax) {
                throw std::length_error("more than " + std::to_string(valueMax) + " values");
            }
        }
        return true;
    };
    return nlohmann::json::parse(text, count, true, false);
}

std::filesystem::path JSON_backupPath(const std::filesystem::path& path)
{
    return appendToPath(path, ".backup");
}

std::filesystem::path JSON_invalidPath(const std::filesystem::path& path)
{
    return appendToPath(path, ".invalid");
}

std::vector<std::filesystem::path> JSON_invalidCopies(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> paths;
    for (const KeptCopy& copy : keptCopies(path)) {
        if (copy.regular) {
            paths.push_back(copy.path);
        }
    }
    return paths;
}

void JSON_markInvalid(const std::filesystem::path& path)
{
    suspects().mark(suspects().deliveredBackup(path) ? JSON_backupPath(path) : path, true);
}

JSONError JSON_load_internal(const std::filesystem::path& path, nlohmann::json& json)
{
    std::vector<UInt8T> data;
    JSONError result = readWhole(path, data);
    if (result == JSONError::Ok && data.empty()) {
        LOG_MARK(Error) << "Config \"" << path << "\" could not be read. [read size: 0]" << stl::endl;
        result = JSONError::ReadError;
    }
    nlohmann::json parsed;
    if (result == JSONError::Ok && !parse(path, data, parsed)) {
        result = JSONError::ParserError;
    }
    // What is there and does not load is kept aside before a save replaces it.
    suspects().mark(path, result == JSONError::ParserError || result == JSONError::ReadError);
    if (result == JSONError::Ok) {
        json = stl::move(parsed);
    }
    return result;
}

JSONError JSON_load(const std::filesystem::path& path, nlohmann::json& json, JSONSourceE* source)
{
    JSONSourceE from = JSONSourceE::File;
    const JSONError result = JSON_load_internal(path, json);
    if (result != JSONError::Ok) {
        from = JSON_load_internal(JSON_backupPath(path), json) == JSONError::Ok ? JSONSourceE::Backup
                                                                                 : JSONSourceE::None;
        // Beside the file's own line, which a log watcher looks for: a file
        // that is not JSON is kept by the next save, under the name the save
        // will pick, while its backup is in force.
        if (result == JSONError::ParserError && from == JSONSourceE::Backup) {
            const std::filesystem::path first = JSON_invalidPath(path);
            stl::LockGuard<> hold(pathLock(first));
            LOG_MARK(Warning) << "Config \"" << path << "\" did not load, its backup \"" << JSON_backupPath(path)
                              << "\" is used; the next save keeps the file as \""
                              << nextCopyPath(path, keptCopies(path)) << "\"" << stl::endl;
        }
    }
    suspects().delivered(path, from == JSONSourceE::Backup);
    if (source != nullptr) {
        *source = from;
    }
    return from == JSONSourceE::None ? result : JSONError::Ok;
}

JSONError JSON_backup_create(const std::filesystem::path& path)
{
    stl::LockGuard<> hold(pathLock(path));
    return secureOld(path, false);
}

std::string JSON_dump(const nlohmann::json& json, Int32T indent)
{
    return json.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

JSONError JSON_save(const std::filesystem::path& path, const nlohmann::json& json)
{
    // Serialised first: a value that cannot be written costs nothing on disk.
    std::string text;
    try {
        text = JSON_dump(json, 4);
    } catch (...) {
        LOG_MARK(Error) << "JSON for file \"" << path << "\" could not be dumped!" << stl::endl;
        return JSONError::DumpError;
    }
    stl::LockGuard<> hold(pathLock(path));
    const JSONError old = secureOld(path, true);
    if (old != JSONError::Ok && old != JSONError::DoesNotExist && old != JSONError::ParserError) {
        return old;
    }
    const JSONError result = replaceFile(path, reinterpret_cast<const UInt8T*>(text.data()), text.size());
    if (result == JSONError::Ok) {
        suspects().mark(path, false);
    }
    return result;
}

} // namespace parser
} // namespace stl
