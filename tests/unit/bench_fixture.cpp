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

void BenchTest::begin(const std::string& script)
{
    transaction_id = 0;
    device = open_bench(script);
    ASSERT_GE(device, 0);
}

void BenchTest::TearDown()
{
    if (device >= 0) {
        close(device);
    }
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

