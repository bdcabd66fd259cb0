// Batches of events through the transcript into a file whose size limit the input moves from
// batch to batch, as a disk that fills up and has room again: the file holds whole records
// only, and the records it holds plus those its "lost" records count are all it was given.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.hpp"
#include "transcript.hpp"

namespace zqk {
namespace {

// The limit as it was, given back before the fuzzer writes its own files.
class FileLimit {
  public:
    FileLimit() {
        // A write past the limit fails with EFBIG, as the program has it.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
    }
    ~FileLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }
    void Set(rlim_t bytes) {
        rlimit limit = saved_;
        limit.rlim_cur = std::min(bytes, saved_.rlim_max);
        setrlimit(RLIMIT_FSIZE, &limit);
    }

  private:
    rlimit saved_{};
};

}  // namespace
}  // namespace zqk

// Each two bytes: the file's size limit in steps of 32 bytes, and a batch of up to 7 lines of
// up to 31 bytes; past kMaxBatches, batches only repeat. The file has room again at the end,
// for one more.
constexpr std::size_t kMaxBatches = 24;
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zqk;
    using fuzz::Require;
    char path[] = "/tmp/zqk-transcript-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    ::close(fd);
    long given = 0;
    {
        FileLimit limit;
        Transcript transcript(path);
        const auto now = Transcript::Clock::now();
        for (std::size_t i = 0; i + 1 < size && i < 2 * kMaxBatches; i += 2) {
            limit.Set(rlim_t{data[i]} * 32);
            EventBatch batch;
            for (int n = 0; n < (data[i + 1] & 7); ++n) {
                batch.push_back({now, event::Received{std::string(data[i + 1] >> 3, 'x')}});
            }
            transcript.Consume(batch, 0);
            given += static_cast<long>(batch.size());
        }
        limit.Set(RLIM_INFINITY);
        transcript.Consume({{now, event::Sent{"end"}}}, 0);
        ++given;
    }
    std::ifstream in(path);
    long kept = 0;
    long lost = 0;
    for (std::string record; std::getline(in, record);) {
        Require(record.starts_with("{\"t\": ") && record.ends_with("}"), "every record is whole");
        long events = 0;
        double t = 0;
        double from = 0;
        if (std::sscanf(record.c_str(), R"({"t": %lf, "ev": "lost", "events": %ld, "from": %lf})",
                        &t, &events, &from) == 3) {
            lost += events;
        } else {
            ++kept;
        }
    }
    ::unlink(path);
    Require(kept + lost == given, "the records kept and those told lost are all there were");
    return 0;
}
