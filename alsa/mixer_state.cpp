#include "mixer_state.hpp"

#include "volume.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The word: a mark that tells a valid one, the mute, and the step.
constexpr std::uint32_t MARK = 0x5346U << 16;
constexpr std::uint32_t MARK_MASK = 0xFFFFU << 16;
constexpr std::uint32_t MUTED = 1U << 8;
constexpr std::uint32_t STEP_MASK = 0xFFU;
constexpr std::size_t NAME_BYTES = 128;

std::uint32_t encode(mixer_setting setting)
{
    const std::int32_t step = setting.step < 0 ? 0 : (setting.step > VOLUME_STEPS ? VOLUME_STEPS : setting.step);
    return MARK | (setting.muted ? MUTED : 0U) | static_cast<std::uint32_t>(step);
}

bool valid(std::uint32_t word)
{
    return (word & MARK_MASK) == MARK && (word & STEP_MASK) <= static_cast<std::uint32_t>(VOLUME_STEPS);
}

std::atomic_ref<std::uint32_t> shared(const mixer_state* state)
{
    return std::atomic_ref<std::uint32_t>(*state->word);
}

// The folder the state lives in, opened: XDG_STATE_HOME's, or HOME's .local/state, then spifeed.
// Every step is made where absent and opened without following a link; the last must be the
// user's and closed to others, so only the user can put a file in it.
std::int32_t open_folder()
{
    const char* xdg = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    const bool use_xdg = xdg != nullptr && xdg[0] == '/';
    if (!use_xdg && (home == nullptr || home[0] != '/')) {
        return -ENOENT;
    }
    // XDG's state folder is made where it is missing, as its users do (not its parents); the base
    // is the user's own choice and may be a link (a home on another disk).
    if (use_xdg && mkdir(xdg, 0700) < 0 && errno != EEXIST) {
        return -errno;
    }
    std::int32_t folder = open(use_xdg ? xdg : home, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return -errno;
    }
    static const char* const from_xdg[] = {"spifeed"};
    static const char* const from_home[] = {".local", "state", "spifeed"};
    const char* const* steps = use_xdg ? from_xdg : from_home;
    const std::size_t count = use_xdg ? 1 : 3;
    for (std::size_t i = 0; i < count; ++i) {
        // Made private: the mode is that of XDG's state folders.
        if (mkdirat(folder, steps[i], 0700) < 0 && errno != EEXIST) {
            const std::int32_t error = -errno;
            (void)close(folder);
            return error;
        }
        const std::int32_t inner = openat(folder, steps[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const std::int32_t error = inner < 0 ? -errno : 0;
        (void)close(folder);
        if (inner < 0) {
            return error;
        }
        folder = inner;
    }
    struct stat about {};
    if (fstat(folder, &about) < 0) {
        const std::int32_t error = -errno;
        (void)close(folder);
        return error;
    }
    if (about.st_uid != geteuid() || (about.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        (void)close(folder);
        return -EPERM;
    }
    return folder;
}

// The file's name: the node's path without its first slash, the others as '-'.
bool file_name(const char* device, char* name)
{
    const char* path = device[0] == '/' ? device + 1 : device;
    const int n = std::snprintf(name, NAME_BYTES, "%s.mixer", path);
    if (n < 0 || static_cast<std::size_t>(n) >= NAME_BYTES || path[0] == '\0') {
        return false;
    }
    for (char* c = name; *c != '\0'; ++c) {
        *c = *c == '/' ? '-' : *c;
    }
    return true;
}

// Maps the word, giving it its first value under the file's lock where it has none yet (a new
// file, or one that is not a mixer's).
std::int32_t map_word(std::int32_t file, std::uint32_t** word)
{
    if (flock(file, LOCK_EX) < 0) {
        return -errno;
    }
    struct stat about {};
    std::int32_t error = fstat(file, &about) < 0 ? -errno : 0;
    if (error == 0 && about.st_size < static_cast<off_t>(sizeof(std::uint32_t)) &&
        ftruncate(file, sizeof(std::uint32_t)) < 0) {
        error = -errno;
    }
    void* at = MAP_FAILED;
    if (error == 0) {
        at = mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        error = at == MAP_FAILED ? -errno : 0;
    }
    if (error == 0) {
        *word = static_cast<std::uint32_t*>(at);
        std::atomic_ref<std::uint32_t> value(**word);
        if (!valid(value.load())) {
            value.store(encode(mixer_setting{VOLUME_STEPS, false}));
        }
    }
    // The lock goes with the file's close in any case.
    (void)flock(file, LOCK_UN);
    return error;
}

} // namespace

std::int32_t mixer_open(const char* device, mixer_state* state)
{
    char name[NAME_BYTES];
    if (!file_name(device, name)) {
        return -ENAMETOOLONG;
    }
    const std::int32_t folder = open_folder();
    if (folder < 0) {
        return folder;
    }
    const std::int32_t file = openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const std::int32_t opened = file < 0 ? -errno : 0;
    (void)close(folder);
    if (file < 0) {
        return opened;
    }
    // A second name would let whoever holds it see the file change; only a plain file of the
    // user's will do.
    struct stat about {};
    std::int32_t error = fstat(file, &about) < 0 ? -errno : 0;
    if (error == 0 && (!S_ISREG(about.st_mode) || about.st_uid != geteuid() || about.st_nlink != 1)) {
        error = -EPERM;
    }
    if (error == 0) {
        error = map_word(file, &state->word);
    }
    if (error < 0) {
        (void)close(file);
        return error;
    }
    state->file = file;
    return 0;
}

void mixer_close(mixer_state* state)
{
    (void)munmap(state->word, sizeof(std::uint32_t));
    (void)close(state->file);
    state->word = nullptr;
    state->file = -1;
}

mixer_setting mixer_read(const mixer_state* state)
{
    const std::uint32_t word = shared(state).load(std::memory_order_relaxed);
    if (!valid(word)) {
        return mixer_setting{VOLUME_STEPS, false};
    }
    return mixer_setting{static_cast<std::int32_t>(word & STEP_MASK), (word & MUTED) != 0};
}

std::int32_t mixer_write(const mixer_state* state, mixer_setting setting)
{
    shared(state).store(encode(setting), std::memory_order_relaxed);
    // A write through the mapping raises no notice of its own: touching the file's times does, for
    // the mixers that watch it.
    if (futimens(state->file, nullptr) < 0) {
        return -errno;
    }
    return 0;
}
