// A host for the in-process tests of the bench: raw spidev requests on the emulated device,
// with nothing of the tool in between.
#pragma once

#include "bench_run.hpp"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The result of a request: what it returned, or minus its errno.
inline int outcome(int result)
{
    return result < 0 ? -errno : result;
}

// What the system answers to a spidev request on a descriptor that is no emulated device, as
// an outcome: minus the kernel's errno, or -ENOSYS under a user-mode emulator (the tests of a
// cross build), which refuses a request it cannot translate before the kernel sees it.
inline int system_refusal(int kernel_errno)
{
    const char* emulator = std::getenv("SPIFEED_TEST_EMULATOR");
    return emulator != nullptr && *emulator != '\0' ? -ENOSYS : -kernel_errno;
}

inline spi_ioc_transfer descriptor(const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len)
{
    spi_ioc_transfer t{};
    t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
    t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
    t.len = len;
    t.speed_hz = 1000000;
    t.bits_per_word = 8;
    return t;
}

// Public throughout: host loops outside the fixture drive it too.
class Bench : public ::testing::Test {
public:
    // A fresh run with the script, and the device opened as the tool opens it.
    void begin(const std::string& script)
    {
        if (fd >= 0) {
            close(fd);
        }
        fd = open_bench(script);
        ASSERT_GE(fd, 0);
    }

    void TearDown() override
    {
        if (fd >= 0) {
            close(fd);
        }
    }

    int transfer(const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len)
    {
        spi_ioc_transfer t = descriptor(tx, rx, len);
        return outcome(ioctl(fd, SPI_IOC_MESSAGE(1), &t));
    }

    // A command frame; the response in full.
    std::array<std::uint8_t, 3> frame(std::uint8_t code, std::uint8_t parameter = 0)
    {
        const std::uint8_t tx[3] = {code, id++, parameter};
        std::array<std::uint8_t, 3> rx{};
        EXPECT_EQ(transfer(tx, rx.data(), 3), 3);
        return rx;
    }

    // CMD_DATA with the length code, then its data phase; the count of the frame.
    int chunk(std::uint8_t code, std::uint8_t fill = 0x55)
    {
        const auto rx = frame(0x81, code);
        const bytes data(code == 0 ? 441 : code, fill);
        EXPECT_EQ(transfer(data.data(), nullptr, static_cast<std::uint32_t>(data.size())), static_cast<int>(data.size()));
        return rx[1];
    }

    int fd = -1;
    std::uint8_t id = 0;
};
