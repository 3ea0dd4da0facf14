// A file in the test's temporary directory ($TMPDIR, else /tmp), for the tests
// that hand the codec's file calls a descriptor.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_support.h"

namespace wexo::test {

// Holds `content` from its start; removed when the test lets go of it.
class TempFile {
public:
    explicit TempFile(const Bytes& content) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir ? dir : "/tmp") + "/wexo-file-test-XXXXXX";
        fd_ = mkstemp(path_.data());
        if (fd_ >= 0 && !content.empty()) {
            if (write(fd_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // The whole file as it stands now: empty if it cannot be read back.
    Bytes read_back() const {
        struct stat status {};
        fstat(fd_, &status);
        Bytes out(static_cast<std::size_t>(status.st_size));
        if (pread(fd_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) out.clear();
        return out;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace wexo::test
