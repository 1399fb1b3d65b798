// libasound_module_ctl_spifeed.so: the device's mixer, on alsa-lib's external control API. Two
// elements, a volume in decibel steps (with its range as TLV, for players that map it) and a
// switch (on: sound; off: the client gets silence), named so that the simple mixer shows one
// control, "PCM": amixer -D spifeed sset PCM 50%, alsamixer -D spifeed. The setting lives in the
// node's state file (mixer_state.hpp), which the PCM reads as it plays.
#include "mixer_state.hpp"
#include "options.hpp"
#include "volume.hpp"

#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum element : snd_ctl_ext_key_t { volume_element, switch_element, element_count };

constexpr const char* ELEMENT_NAMES[element_count] = {"PCM Playback Volume", "PCM Playback Switch"};

// 1 dB a step from MIN_VOLUME_DB; the lowest step is quiet, not mute (the switch is).
const unsigned int VOLUME_TLV[] = {SND_CTL_TLVT_DB_SCALE, 2 * sizeof(unsigned int),
                                   static_cast<unsigned int>(MIN_VOLUME_DB * 100), 100};

struct spifeed_ctl {
    snd_ctl_ext_t ext;
    mixer_state state;
    std::int32_t watch;     // inotify on the state file: readable when a mixer changed it
    mixer_setting reported; // the setting as events last told it
    bool volume_pending;
    bool switch_pending;
};

spifeed_ctl* ctl_of(snd_ctl_ext_t* ext)
{
    return static_cast<spifeed_ctl*>(ext->private_data);
}

void close_ctl(snd_ctl_ext_t* ext)
{
    spifeed_ctl* ctl = ctl_of(ext);
    mixer_close(&ctl->state);
    (void)close(ctl->watch);
    std::free(ctl);
}

int elem_count(snd_ctl_ext_t* /*ext*/)
{
    return element_count;
}

int elem_list(snd_ctl_ext_t* /*ext*/, unsigned int offset, snd_ctl_elem_id_t* id)
{
    if (offset >= element_count) {
        return -EINVAL;
    }
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAMES[offset]);
    return 0;
}

snd_ctl_ext_key_t find_elem(snd_ctl_ext_t* /*ext*/, const snd_ctl_elem_id_t* id)
{
    const char* name = snd_ctl_elem_id_get_name(id);
    for (snd_ctl_ext_key_t key = 0; key < element_count; ++key) {
        if (std::strcmp(name, ELEMENT_NAMES[key]) == 0) {
            return key;
        }
    }
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int get_attribute(snd_ctl_ext_t* /*ext*/, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count)
{
    if (key >= element_count) {
        return -EINVAL;
    }
    *type = key == volume_element ? SND_CTL_ELEM_TYPE_INTEGER : SND_CTL_ELEM_TYPE_BOOLEAN;
    const unsigned int tlv = key == volume_element ? static_cast<unsigned int>(SND_CTL_EXT_ACCESS_TLV_READ) : 0U;
    *acc = static_cast<unsigned int>(SND_CTL_EXT_ACCESS_READWRITE) | tlv;
    *count = 1;
    return 0;
}

int get_integer_info(snd_ctl_ext_t* /*ext*/, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep)
{
    *imin = 0;
    *imax = key == volume_element ? VOLUME_STEPS : 1;
    *istep = 1;
    return 0;
}

int read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    const mixer_setting setting = mixer_read(&ctl_of(ext)->state);
    *value = key == volume_element ? setting.step : (setting.muted ? 0 : 1);
    return 0;
}

// Returns 1 when the value changed, as alsa-lib's controls do, and 0 when it was already so.
int write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value)
{
    spifeed_ctl* ctl = ctl_of(ext);
    mixer_setting setting = mixer_read(&ctl->state);
    const mixer_setting before = setting;
    if (key == volume_element) {
        if (*value < 0 || *value > VOLUME_STEPS) {
            return -EINVAL;
        }
        setting.step = static_cast<std::int32_t>(*value);
    } else {
        setting.muted = *value == 0;
    }
    if (setting.step == before.step && setting.muted == before.muted) {
        return 0;
    }
    const std::int32_t written = mixer_write(&ctl->state, setting);
    return written < 0 ? written : 1;
}

void subscribe_events(snd_ctl_ext_t* /*ext*/, int /*subscribe*/) { }

// One change a call: the state file's notices say that something changed, the setting says what.
int read_event(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* event_mask)
{
    spifeed_ctl* ctl = ctl_of(ext);
    alignas(inotify_event) char notices[4096];
    while (read(ctl->watch, notices, sizeof notices) > 0) {
    }
    const mixer_setting now = mixer_read(&ctl->state);
    ctl->volume_pending = ctl->volume_pending || now.step != ctl->reported.step;
    ctl->switch_pending = ctl->switch_pending || now.muted != ctl->reported.muted;
    ctl->reported = now;
    if (!ctl->volume_pending && !ctl->switch_pending) {
        return -EAGAIN;
    }
    const element changed = ctl->volume_pending ? volume_element : switch_element;
    (ctl->volume_pending ? ctl->volume_pending : ctl->switch_pending) = false;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, ELEMENT_NAMES[changed]);
    *event_mask = SND_CTL_EVENT_MASK_VALUE;
    return 1;
}

const snd_ctl_ext_callback_t callbacks = {
    .close = close_ctl,
    .elem_count = elem_count,
    .elem_list = elem_list,
    .find_elem = find_elem,
    .free_key = nullptr,
    .get_attribute = get_attribute,
    .get_integer_info = get_integer_info,
    .get_integer64_info = nullptr,
    .get_enumerated_info = nullptr,
    .get_enumerated_name = nullptr,
    .read_integer = read_integer,
    .read_integer64 = nullptr,
    .read_enumerated = nullptr,
    .read_bytes = nullptr,
    .read_iec958 = nullptr,
    .write_integer = write_integer,
    .write_integer64 = nullptr,
    .write_enumerated = nullptr,
    .write_bytes = nullptr,
    .write_iec958 = nullptr,
    .subscribe_events = subscribe_events,
    .read_event = read_event,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

void copy(char* to, std::size_t size, const char* text)
{
    (void)std::snprintf(to, size, "%s", text);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) SND_CTL_PLUGIN_DEFINE_FUNC(spifeed)
{
    (void)root;
    char device[DEVICE_PATH_BYTES];
    const int read = read_mixer_options(conf, device);
    if (read < 0) {
        return read;
    }
    auto* ctl = static_cast<spifeed_ctl*>(std::calloc(1, sizeof(spifeed_ctl)));
    if (ctl == nullptr) {
        return -ENOMEM;
    }
    std::int32_t error = mixer_open(device, &ctl->state);
    if (error < 0) {
        std::free(ctl);
        SNDERR("spifeed: cannot keep the mixer of %s (%s): it lives in $XDG_STATE_HOME/spifeed or "
               "~/.local/state/spifeed, which must be the user's own",
               device, std::strerror(-error));
        return error;
    }
    // Another program's change shows as a notice on the file (mixer_write touches its times).
    ctl->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ctl->watch < 0) {
        error = -errno;
        mixer_close(&ctl->state);
        std::free(ctl);
        return error;
    }
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/self/fd/%d", ctl->state.file);
    // Without /proc the mixer works, only without news of other programs' changes.
    (void)inotify_add_watch(ctl->watch, path, IN_ATTRIB | IN_MODIFY);
    ctl->reported = mixer_read(&ctl->state);

    ctl->ext.version = SND_CTL_EXT_VERSION;
    ctl->ext.card_idx = 0;
    copy(ctl->ext.id, sizeof ctl->ext.id, "spifeed");
    copy(ctl->ext.driver, sizeof ctl->ext.driver, "spifeed");
    copy(ctl->ext.name, sizeof ctl->ext.name, "spifeed");
    (void)std::snprintf(ctl->ext.longname, sizeof ctl->ext.longname, "SPI client on %s", device);
    copy(ctl->ext.mixername, sizeof ctl->ext.mixername, "spifeed");
    ctl->ext.poll_fd = ctl->watch;
    ctl->ext.callback = &callbacks;
    ctl->ext.private_data = ctl;
    ctl->ext.tlv.p = VOLUME_TLV;
    error = snd_ctl_ext_create(&ctl->ext, name, mode);
    if (error < 0) {
        close_ctl(&ctl->ext);
        return error;
    }
    *handlep = ctl->ext.handle;
    return 0;
}

__attribute__((visibility("default"))) SND_CTL_PLUGIN_SYMBOL(spifeed)

} // extern "C"
