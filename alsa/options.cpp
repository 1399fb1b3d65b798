/*
 * Turns a parsed ALSA definition into a pcm_options in one pass. The defaults go in first, then
 * each entry is matched by its key and handed to a reader that checks the value before storing it.
 * The first bad entry ends the pass with -EINVAL, and values stored before it stay in place.
 */
#include "options.hpp"

#include "spi_transfer.hpp"

#include <cerrno>
#include <cstring>

namespace {

bool is(const char* id, const char* key)
{
    return std::strcmp(id, key) == 0;
}

// A whole number within [least, most], or -EINVAL after the line that says what is wanted.
int read_number(snd_config_t* entry, const char* key, long least, long most, std::uint32_t* out)
{
    long value = 0;
    // The range test runs only once the read has succeeded, and it comes before the cast, so with
    // least at 400000 or so no negative value can wrap to a large unsigned one.
    if (snd_config_get_integer(entry, &value) < 0 || value < least || value > most) {
        SNDERR("spifeed: %s must be a whole number from %ld to %ld", key, least, most);
        return -EINVAL;
    }
    *out = static_cast<std::uint32_t>(value);
    return 0;
}

int read_latency(snd_config_t* entry, std::uint32_t* out)
{
    long value = 0;
    const auto least = static_cast<long>(MIN_LATENCY_MS);
    const auto most = static_cast<long>(MAX_LATENCY_MS);
    // 0 passes although it lies below the range: 0, 20 and 100 are taken, 19 and 101 refused.
    if (snd_config_get_integer(entry, &value) < 0 || (value != 0 && (value < least || value > most))) {
        SNDERR("spifeed: latency must be 0 (follow the player's buffer) or from %u to %u ms", MIN_LATENCY_MS,
               MAX_LATENCY_MS);
        return -EINVAL;
    }
    *out = static_cast<std::uint32_t>(value);
    return 0;
}

int read_device(snd_config_t* entry, char* out)
{
    const char* path = nullptr;
    // A path of 63 characters still fits with its terminator; 64 is refused, and so is an empty
    // one, which has no leading slash.
    if (snd_config_get_string(entry, &path) < 0 || path[0] != '/' || std::strlen(path) >= DEVICE_PATH_BYTES) {
        SNDERR("spifeed: device must be the absolute path of a spidev node, shorter than %zu bytes",
               DEVICE_PATH_BYTES);
        return -EINVAL;
    }
    std::memcpy(out, path, std::strlen(path) + 1);
    return 0;
}

} // namespace

int read_options(snd_config_t* conf, pcm_options* options)
{
    std::memcpy(options->device, SPI_DEVICE_PATH, std::strlen(SPI_DEVICE_PATH) + 1);
    options->speed_hz = SPI_SPEED_HZ;
    options->latency_ms = 0;
    snd_config_iterator_t i = nullptr;
    snd_config_iterator_t next = nullptr;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id = nullptr;
        // These keys are legal in a definition but set nothing here; without the skip they would
        // be refused as unknown below.
        if (snd_config_get_id(entry, &id) < 0 || is(id, "comment") || is(id, "type") || is(id, "hint")) {
            continue;
        }
        int error = 0;
        if (is(id, "device")) {
            error = read_device(entry, options->device);
        } else if (is(id, "speed")) {
            error = read_number(entry, id, static_cast<long>(MIN_SPEED_HZ), static_cast<long>(MAX_SPEED_HZ),
                                &options->speed_hz);
        } else if (is(id, "latency")) {
            error = read_latency(entry, &options->latency_ms);
        } else {
            SNDERR("spifeed takes no option %s", id);
            error = -EINVAL;
        }
        if (error < 0) {
            return error;
        }
    }
    return 0;
}
