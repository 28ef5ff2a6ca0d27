// Reads past the page cache, a case a row: whatever the alignment of the
// file's bytes and of the memory they go to, they arrive whole and nothing
// around them is written; where the file ends first, the result is the
// plain read's.
#include "format/direct_read.h"
#include "format/exact_read.h"

#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

constexpr size_t FILE_BYTES = 3 * 1024 * 1024 + 777;  // ends part-way through a block

unsigned char byte_at(uint64_t offset) { return static_cast<unsigned char>(offset * 7 + offset / 4099); }

// A file of known bytes, and descriptors of it: plain, direct (-1 where
// this file system takes none), and plain again standing in for a direct
// one, so that the splitting is tested on any file system.
class DirectRead : public testing::Test {
protected:
    void SetUp() override
    {
        path_ = testing::TempDir() + "direct_read_" + std::to_string(getpid());
        std::vector<unsigned char> bytes(FILE_BYTES);
        for (size_t k = 0; k < FILE_BYTES; k++)
            bytes[k] = byte_at(k);
        const int out = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(out);
        fd_ = open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0);
        direct_fd_ = open_direct(fd_);
        stand_in_fd_ = open(path_.c_str(), O_RDONLY);
    }
    void TearDown() override
    {
        for (const int fd : {fd_, direct_fd_, stand_in_fd_})
            if (fd >= 0)
                close(fd);
        unlink(path_.c_str());
    }
    std::vector<int> direct_fds() const
    {
        std::vector<int> fds = {stand_in_fd_};
        if (direct_fd_ >= 0)
            fds.push_back(direct_fd_);
        return fds;
    }

    std::string path_;
    int fd_ = -1, direct_fd_ = -1, stand_in_fd_ = -1;
};

struct Span {
    uint64_t offset;
    size_t bytes;
    size_t skew;  // of the memory they go to, from a block boundary
};

const Span spans[] = {
    {0, 1, 0},           {0, 4096, 0},          {1, 4095, 1},        {4095, 2, 0},
    {100, 12288, 0},     {100, 12289, 4000},    {4096, 65536, 4},    {4097, 65536, 4095},
    {8191, 1 << 20, 3},  {12345, 2 << 20, 12},  {0, FILE_BYTES, 0},  {3, FILE_BYTES - 3, 7},
    {FILE_BYTES - 5000, 5000, 1}, {FILE_BYTES - 70000, 70000, 4096},
};

}  // namespace

TEST_F(DirectRead, MovesEveryByteIntoPlaceAndNoOther)
{
    constexpr unsigned char mark = 0xee;
    for (const int direct_fd : direct_fds()) {
        for (const Span &span : spans) {
            SCOPED_TRACE("offset " + std::to_string(span.offset) + ", " + std::to_string(span.bytes) +
                         " bytes, skew " + std::to_string(span.skew) + ", direct " +
                         std::to_string(direct_fd == direct_fd_));
            // Marks before and after, a block's worth each.
            const DirectRoom room = direct_room(span.bytes + 2 * DIRECT_ALIGN + span.skew);
            ASSERT_TRUE(room);
            unsigned char *const into = room.get() + DIRECT_ALIGN + span.skew;
            std::fill(room.get(), into + span.bytes + DIRECT_ALIGN, mark);
            ASSERT_EQ(read_direct(direct_fd, fd_, into, span.bytes, span.offset), 0);
            for (size_t k = 0; k < span.bytes; k++)
                ASSERT_EQ(into[k], byte_at(span.offset + k)) << "byte " << k;
            for (unsigned char *at = room.get(); at < into; at++)
                ASSERT_EQ(*at, mark) << "written before, at " << into - at;
            for (unsigned char *at = into + span.bytes; at < into + span.bytes + DIRECT_ALIGN; at++)
                ASSERT_EQ(*at, mark) << "written after, at " << at - into - span.bytes;

            const DirectRoom own = direct_room(span.bytes);
            ASSERT_TRUE(own);
            size_t start = 99;
            ASSERT_EQ(read_direct_around(direct_fd, fd_, own.get(), span.bytes, span.offset, &start), 0);
            ASSERT_LT(start, DIRECT_ALIGN);
            for (size_t k = 0; k < span.bytes; k++)
                ASSERT_EQ(own[start + k], byte_at(span.offset + k)) << "byte " << k;
        }
    }
}

// A range past the end of the file: what the plain read says, the bytes
// before the end included.
TEST_F(DirectRead, SaysWhereTheFileEndsAsThePlainReadDoes)
{
    const Span past[] = {{FILE_BYTES - 10000, 20000, 5}, {FILE_BYTES, 8192, 0}, {FILE_BYTES + 4096, 100000, 0}};
    for (const int direct_fd : direct_fds()) {
        for (const Span &span : past) {
            std::vector<unsigned char> plain(span.bytes), direct(span.bytes + span.skew);
            size_t plain_done = 0, direct_done = 0, around_done = 0, start = 0;
            ASSERT_EQ(read_fully(fd_, plain.data(), span.bytes, span.offset, &plain_done), -1);
            EXPECT_EQ(read_direct(direct_fd, fd_, direct.data() + span.skew, span.bytes, span.offset,
                                  &direct_done),
                      -1);
            EXPECT_EQ(direct_done, plain_done);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + plain_done, direct.begin() + span.skew));
            const DirectRoom room = direct_room(span.bytes);
            EXPECT_EQ(read_direct_around(direct_fd, fd_, room.get(), span.bytes, span.offset, &start,
                                         &around_done),
                      -1);
            EXPECT_EQ(around_done, plain_done);
            EXPECT_EQ(start, 0u);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + plain_done, room.get()));
        }
    }
}

// Whether a range is in memory: after it was read, yes; after the kernel
// was told to drop it, no (where it does).
TEST_F(DirectRead, TellsWhetherARangeIsInMemory)
{
    std::vector<unsigned char> bytes(FILE_BYTES);
    ASSERT_EQ(read_fully(fd_, bytes.data(), FILE_BYTES, 0), 0);
    EXPECT_TRUE(in_memory(fd_, 0, FILE_BYTES));
    fdatasync(fd_);
    posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    EXPECT_FALSE(in_memory(fd_, 0, FILE_BYTES));
}

// tmpfs takes direct opens but can't say what is in memory (its reads that
// must not wait fail with EOPNOTSUPP): its files are read as warm ones.
TEST(InMemory, IsTrueWhereTheFileSystemCantTell)
{
    const std::string path = "/dev/shm/in_memory_" + std::to_string(getpid());
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        GTEST_SKIP() << "no /dev/shm here";
    const std::vector<unsigned char> bytes(FILE_BYTES, 7);
    ASSERT_EQ(write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(out);
    const int fd = open(path.c_str(), O_RDONLY);
    unlink(path.c_str());
    char byte;
    iovec into = {&byte, 1};
    if (preadv2(fd, &into, 1, 0, RWF_NOWAIT) == 1 || errno != EOPNOTSUPP) {
        close(fd);
        GTEST_SKIP() << "/dev/shm tells what is in memory: not tmpfs";
    }
    EXPECT_TRUE(in_memory(fd, 0, FILE_BYTES));
    close(fd);
}
