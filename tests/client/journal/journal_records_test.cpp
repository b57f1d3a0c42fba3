// The device records as bytes: the volume list request and its answer
// buffer, answers crafted by Python's struct module whose counts reach past
// their bytes, and the journal enabling against the driver stand-in.
#include "client/journal/journal_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/enable_journals.hpp"
#include "journal_fixture.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"

namespace {

using namespace journal_test;

// The two constants differ in form on purpose: one is bare lower case, the other braced upper
// case. The request builder has to take both, while answers are compared with the bare form.
const std::string g1 = "6b29fc40-ca47-1067-b31d-00dd010662da";
const std::string g2 = "{0E5C2B7A-1D3F-4A88-9C61-2F0B7E4D9A13}";

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Bytes made by Python's struct module from a pack expression.
std::string python_bytes(const std::string& expression) {
  // A failed interpreter run is only a non-fatal expectation here, so the caller still goes on
  // with whatever was captured, and its size checks are what stop it.
  std::string out;
  int rc = velmor_test::sh("python3 -c " + velmor_test::quoted("import struct,sys; sys.stdout.buffer.write(" + expression + ")"), &out);
  EXPECT_EQ(rc, 0) << out;
  return out;
}

TEST(journal_records, volume_list_request_is_zeroed_and_sized_by_its_targets) {
  for (std::size_t n : {0u, 1u, 2u}) {
    const std::vector<std::string> both{g1, g2};
    std::vector<std::string> guids(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(n));
    // A size of 21 rounds up to 40, which is why each target in the expected bytes ends in 40.
    auto request = cj::volume_list_request(guids, cj::journal_request_megabytes(21));
    // The length is a 4-byte count, 20 bytes per target (16 of GUID, 4 of size) and 20 zero bytes
    // at the end, so two targets make 64. The answer buffer for two is 128 bytes, one 40-byte
    // entry more than the 8-byte header and two entries fill.
    ASSERT_EQ(request.size(), 24 + 20 * n);
    EXPECT_EQ(cj::volume_list_answer_size(n), 48 + 40 * n);
    // Python's bytes_le stores the first three GUID fields little-endian, as a Windows GUID lies
    // in memory, and the < prefix keeps struct from adding padding.
    std::string expected = python_bytes(
        "struct.pack('<I', " + std::to_string(n) + ")" +
        (n > 0 ? " + __import__('uuid').UUID('" + g1 + "').bytes_le + struct.pack('<I', 40)" : std::string()) +
        (n > 1 ? " + __import__('uuid').UUID('" + g2 + "').bytes_le + struct.pack('<I', 40)" : std::string()) +
        " + bytes(20)");
    EXPECT_EQ(std::string(request.begin(), request.end()), expected) << n;
  }
  // Text that is no GUID throws while the request is being built, so callers passing unchecked
  // names must be ready to catch it.
  EXPECT_THROW(cj::volume_list_request({"..\\x"}, 0), tessel::guid_::exception);
}

TEST(journal_records, journal_sizes_round_up_to_twenty_and_buffers_refuse_zero) {
  const std::pair<std::int64_t, std::uint32_t> cases[] = {{-5, 0}, {0, 0}, {1, 20}, {20, 20}, {21, 40}, {100, 100}};
  for (auto [mb, expected] : cases) EXPECT_EQ(cj::journal_request_megabytes(mb), expected) << mb;
  std::vector<std::uint8_t> b{1, 2, 3};
  // Size zero is reported as failure, yet the old contents are dropped all the same. The later
  // growth to 5 must then show only zeros.
  EXPECT_FALSE(cj::resize_zeroed(b, 0));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(cj::resize_zeroed(b, 5));
  EXPECT_EQ(b, std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(cj::make_zeroed_buffer(3), std::vector<std::uint8_t>(3, 0));
}

TEST(journal_records, answers_are_read_only_as_far_as_their_bytes_reach) {
  std::string error;
  // Two entries in a buffer for two: read.
  auto two = bytes_of(python_bytes(
      "struct.pack('<II', 2, 0) + __import__('uuid').UUID('" + g1 +
      "').bytes_le + struct.pack('<iIqiI', -5, 0, 77, 20, 0) + bytes(16) + struct.pack('<iIqiI', 0, 0, 9, 1, 0)"));
  // An entry takes 40 bytes after the 8-byte header: GUID at 0, status at 16, journal id at 24 and
  // value at 32. Two of them make 88 bytes.
  auto entries = cj::read_volume_list_answer(two, two.size(), error);
  ASSERT_TRUE(entries) << error;
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].guid, g1);
  EXPECT_EQ((*entries)[0].status, -5);
  EXPECT_EQ((*entries)[0].journal_id, 77);
  EXPECT_EQ((*entries)[1].value, 1);
  // The same bytes said to be fewer, or a count beyond them: refused.
  EXPECT_FALSE(cj::read_volume_list_answer(two, two.size() - 1, error));
  // These 88 bytes have room for two entries, while a count of 3 needs 128.
  auto lying = bytes_of(python_bytes("struct.pack('<II', 3, 0) + bytes(80)"));
  EXPECT_FALSE(cj::read_volume_list_answer(lying, lying.size(), error));
  EXPECT_NE(error.find("3 entries"), std::string::npos) << error;
  auto huge = bytes_of(python_bytes("struct.pack('<II', 0xffffffff, 0)"));
  EXPECT_FALSE(cj::read_volume_list_answer(huge, huge.size(), error));
  // A count of zero is a valid answer: the result is present but empty, unlike the refusals above,
  // which give no result.
  auto none = bytes_of(python_bytes("struct.pack('<II', 0, 0)"));
  auto empty = cj::read_volume_list_answer(none, none.size(), error);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Checkpoint: 1, 2 and 3 records are 52, 100 and 148 bytes.
  for (std::uint32_t n : {1u, 2u, 3u}) {
    // Each record is 48 bytes and starts right after the 4-byte count, with no padding between, so
    // its 64-bit fields are not aligned in the buffer.
    auto cp = bytes_of(python_bytes("struct.pack('<I', " + std::to_string(n) + ") + b''.join(struct.pack('<IIQIIQI12x', 5, 1, 0, 9, 0, " +
                                    "100 + i, 64 << 20) for i in range(" + std::to_string(n) + "))"));
    ASSERT_EQ(cp.size(), 4 + 48 * n);
    auto states = cj::read_checkpoint_answer(cp, cp.size(), error);
    ASSERT_TRUE(states) << error;
    ASSERT_EQ(states->size(), n);
    // Ids run upwards from 100, so with three records the last must be 102; a wrong stride would
    // show here.
    EXPECT_EQ(states->back().journal_id, 100 + n - 1);
    EXPECT_FALSE(cj::read_checkpoint_answer(cp, cp.size() - 1, error));
    // Only the low byte of the little-endian count changes, so the header claims one record more
    // than the bytes hold.
    cp[0] = static_cast<std::uint8_t>(n + 1);
    EXPECT_FALSE(cj::read_checkpoint_answer(cp, cp.size(), error));
  }

  // Runtime: the record and two extents; a count beyond the bytes refused.
  auto rt = bytes_of(python_bytes("struct.pack('<BBBxIIIIIqQ', 1, 0, 1, 4096, 512, 0, 0, 0, 0, 0) + bytes(48) + "
                                  "struct.pack('<IIq', 2, 0, 0) + struct.pack('<qqqq', 4, 100, 9, 300)"));
  // The total is 40 bytes of fields, 48 zero bytes, a 16-byte extent header and two 16-byte
  // extents.
  ASSERT_EQ(rt.size(), 136u);
  auto runtime = cj::read_runtime_answer(rt, rt.size(), error);
  ASSERT_TRUE(runtime) << error;
  EXPECT_EQ(runtime->record.cluster_size, 4096u);
  ASSERT_EQ(runtime->extents.size(), 2u);
  // Extents come back as the raw pairs stored in the answer, with no run length worked out from
  // them.
  EXPECT_EQ(runtime->extents[1], std::make_pair(std::int64_t(9), std::int64_t(300)));
  // Cutting 16 bytes leaves one extent under a count of two; the 100 bytes of the next check end
  // inside the extent header, which spans 88 to 104.
  EXPECT_FALSE(cj::read_runtime_answer(rt, rt.size() - 16, error));
  EXPECT_FALSE(cj::read_runtime_answer(rt, 100, error));
}

// A log file of the test's own, read back as text.
class captured_log {
 public:
  // The log file and level are process-wide, so the old file is saved in the initializer list,
  // before the body redirects the log, and the destructor puts both back.
  explicit captured_log(const std::filesystem::path& file) : file_(file), old_(tessel::trace_log_get_file()) {
    level_ = tessel::trace_log_get_level();
    tessel::trace_log_set_level(5);
    tessel::trace_log_set_file(file.wstring());
  }
  ~captured_log() {
    tessel::trace_log_set_file(old_);
    tessel::trace_log_set_level(level_);
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path file_;
  std::wstring old_;
  int level_;
};

TEST_F(journaled_volume, enable_journals_logs_each_volume_and_nothing_when_the_journal_is_unusable) {
  jd::settings s;
  s.journal_bytes = 1 * MiB;
  // The volume's journal is already enabled here, so the calls below ask again for one that
  // exists.
  make(4096, s);
  velmor_test::temp_dir logs{"enable-log"};
  {
    captured_log log(logs.path() / "a.log");
    cj::set_journal_usable(false);
    cj::enable_journals({guid_});
    // This must be checked before the calls below, which write ENABLE to the same log.
    EXPECT_EQ(log.text().find("ENABLE"), std::string::npos);

    cj::set_journal_usable(true);
    cj::enable_journals({"{" + guid_ + "}"});
    jd::fail_volume_status(guid_, true);
    // The malformed name must end up as a log line; an exception escaping from the call would fail
    // the test.
    cj::enable_journals({guid_, "not a guid"});
    // The 5 is the error code expected in the DeviceIoControl line below.
    jd::fail_requests(5, 1);
    cj::enable_journals({guid_});
    // The fixture's TearDown does not reset this flag, so it is cleared by hand to keep it from
    // reaching later tests.
    cj::set_journal_usable(false);
    std::string text = log.text();
    EXPECT_NE(text.find("Send command(ENABLE)."), std::string::npos) << text;
    EXPECT_NE(text.find("[Volume ID] : " + guid_), std::string::npos) << text;
    EXPECT_NE(text.find("Command(-1342164992) error: 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(", Volume: " + guid_), std::string::npos) << text;
    EXPECT_NE(text.find("Journal Id : " + std::to_string(jd::journal(guid_)->id)), std::string::npos) << text;
    EXPECT_NE(text.find("Journal size : "), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to DeviceIoControl(-1342164992), Error(0x00000005)."), std::string::npos) << text;
    EXPECT_NE(text.find("not a guid"), std::string::npos) << text;
  }
  {
    captured_log log(logs.path() / "b.log");
    // With the flag set but the driver gone, the call must log that the driver is not ready.
    jd::uninstall();
    cj::set_journal_usable(true);
    cj::enable_journals({guid_});
    cj::set_journal_usable(false);
    EXPECT_NE(log.text().find("CBT driver is not ready."), std::string::npos) << log.text();
  }
}

}  // namespace
