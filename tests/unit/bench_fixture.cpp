#include "bench_fixture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int input_file(const bytes& data)
{
    const int fd = memfd_create("input", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    return fd;
}

bytes masked(bytes data)
{
    for (auto& b : data) {
        if (b == CMD_RESET) {
            b = 0x91;
        }
    }
    return data;
}

bytes pattern(std::size_t n, std::uint32_t seed)
{
    bytes out(n);
    std::uint32_t x = seed * 2654435761U + 1U;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245U + 12345U;
        // Every fifth byte is the reset code, so masks meet it at every lane position.
        out[i] = i % 5 == 0 ? CMD_RESET : static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

void BenchTest::begin(const std::string& script)
{
    char err[256] = {};
    ASSERT_EQ(spisim_begin(script.c_str(), err, sizeof err), 0) << err;
    transaction_id = 0;
    device = open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(device, 0);
}

void BenchTest::TearDown()
{
    if (device >= 0) {
        close(device);
    }
}

std::vector<spisim_record> BenchTest::records() const
{
    const spisim_record* first = nullptr;
    const std::size_t n = spisim_records(&first);
    return {first, first + n};
}

std::vector<spisim_record> BenchTest::records_of(spisim_kind kind) const
{
    std::vector<spisim_record> out;
    for (const auto& r : records()) {
        if (r.kind == kind) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<int> BenchTest::data_codes() const
{
    std::vector<int> codes;
    for (const auto& r : records_of(SPISIM_FRAME)) {
        if (r.tx[0] == CMD_DATA) {
            codes.push_back(r.tx[2]);
        }
    }
    return codes;
}

bytes BenchTest::received() const
{
    const std::uint8_t* first = nullptr;
    const std::size_t n = spisim_received(&first);
    return {first, first + n};
}

spisim_counters BenchTest::counters() const
{
    spisim_counters c{};
    spisim_get_counters(&c);
    return c;
}
