#include "realtime.hpp"

#include <sched.h>
#include <sys/resource.h>

std::int32_t realtime_raise()
{
    // The soft limit is what an unprivileged thread may ask; a privileged one (CAP_SYS_NICE) may
    // ask more, so a limit of 0 still tries the full priority.
    rlimit limit{};
    std::int32_t priority = WORKER_RT_PRIORITY;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
        priority = static_cast<std::int32_t>(limit.rlim_cur);
    }
    // Reset on fork: a child the worker might start is no real-time thread of ours. A refusal
    // (EPERM without the privilege or the limit) is the common case on a desktop: no message.
    const sched_param param{.sched_priority = priority};
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
        return 0;
    }
    return priority;
}
