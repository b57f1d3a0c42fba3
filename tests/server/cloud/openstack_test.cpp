// The OpenStack connector against the Python stand-in (identity, block
// storage, compute) over TLS with the test's certificates: a round as the
// jobs play it over a real ext4 volume, and the platform's faults.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <sstream>

#include "common/connections/t_curl_client.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disks_op.hpp"
#include "common/webdav/http_client.hpp"
#include "peers/test_certificates.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "program_process.hpp"
#include "stand_in.hpp"
#include "server/cloud/openstack_cloud_op.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace server::clouds;
using velmor_test::peers::certificate_files;

constexpr std::uint64_t GiB = 1ULL << 30;
// Handed to the peer script as an argument and used below as the machine that volumes are attached
// to, so both sides must use the same text.
const std::string appliance = "appliance-vm";

// The OpenStack stand-in, or another peer script with its arguments.
class stand_in : public cloud_test::stand_in {
 public:
  // The OpenStack script gets the machine root and the appliance name, and extra is ignored for
  // it; another script gets extra alone. A null tls makes the peer serve plain HTTP.
  explicit stand_in(const certificate_files* tls, const std::string& script = "openstack_peer.py",
                    std::vector<std::string> extra = {})
      : cloud_test::stand_in(script,
                             script == "openstack_peer.py"
                                 ? std::vector<std::string>{platform::machine_root().string(), appliance}
                                 : extra,
                             tls) {}
  std::string base() const { return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }
  // Returned by value, so a test can change the password or an endpoint for one connector without
  // touching another. The ports are known only once the peer runs, which is why the endpoints are
  // put together here.
  pt::ptree settings() const {
    pt::ptree s;
    s.put("CloudType", "OpenStack");
    s.put("cloud_username", "admin");
    s.put("cloud_password", "secret");
    s.put("project_name", "Default");
    s.put("project_id", "p1");
    s.put("Endpoints.identity", base() + "/identity");
    s.put("Endpoints.volumev3", base() + "/volume/v3/p1");
    s.put("Endpoints.compute", base() + "/compute/v2.1");
    return s;
  }
};

using cloud_test::captured_log;
using cloud_test::disk_of;
using cloud_test::drive;
using cloud_test::header;
using cloud_test::set_plain_opt_in;

// The certificates lie below dir, so dir must be declared first. Both the CA file and the
// permission for plain connections outlive a test unless TearDown takes them back; a leftover
// permission would undermine the test that expects a plain peer to be refused.
struct openstack : ::testing::Test {
  velmor_test::temp_dir dir{"openstack"};
  certificate_files certs = velmor_test::peers::make_test_certificates(dir.path() / "pki");
  void SetUp() override { apache::thrift::transport::TCurlClient::set_ca_file(certs.ca.string()); }
  void TearDown() override {
    apache::thrift::transport::TCurlClient::set_ca_file("");
    set_plain_opt_in(false);
  }
};

// The text as a JSON string.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Just the quote and the backslash are escaped, so the text must hold no control characters
    // such as line breaks. This is enough to place one JSON document as a string inside another.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "/expire" makes the peer refuse the tokens it issued, and "/forget" empties its list of recorded
// requests. The counts after a "/forget" therefore cover just the steps that follow it.
TEST_F(openstack, identity_logs_in_once_and_renews_a_refused_token) {
  stand_in os(&certs);
  ASSERT_TRUE(os.up());
  captured_log log(dir / "trace.log");
  openstack_cloud_op c(os.settings());
  ASSERT_TRUE(c.authenticate());
  ASSERT_TRUE(c.authenticate());
  // The first call logs in. The second holds a token already and checks it with a GET on the
  // domains instead of logging in again.
  EXPECT_EQ(os.count("POST", "/identity/v3/auth/tokens"), 1);
  EXPECT_EQ(os.count("GET", "/identity/v3/auth/domains"), 1);
  auto rs = os.requests();
  ASSERT_FALSE(rs.empty());
  EXPECT_EQ(rs.front().body,
            "{\"auth\":{\"identity\":{\"methods\":[\"password\"],\"password\":{\"user\":{\"name\":\"admin\","
            "\"password\":\"secret\",\"domain\":{\"name\":\"Default\"}}}},\"scope\":{\"project\":{\"id\":\"p1\"}}}}\n");
  EXPECT_EQ(header(rs.front(), "X-AUTH-TOKEN"), "<none>");
  // The last request is the domains check, so its header holds the token that the login issued.
  const std::string token = header(rs.back(), "X-AUTH-TOKEN");
  EXPECT_EQ(token.substr(0, 5), "gAAAA");

  // The platform forgets the token: one check, one new login.
  os.control("/expire");
  os.control("/forget");
  // An operation with a refused token fails with an empty value and does not log in by itself; the
  // single POST counted below belongs to authenticate.
  EXPECT_TRUE(c.get_volume_status("v").empty());
  ASSERT_TRUE(c.authenticate());
  EXPECT_EQ(os.count("GET", "/identity/v3/auth/domains"), 1);
  EXPECT_EQ(os.count("POST", "/identity/v3/auth/tokens"), 1);

  // The token header in lower case is still the token.
  os.control("/config", R"({"token_header": "x-subject-token"})");
  openstack_cloud_op lower(os.settings());
  EXPECT_TRUE(lower.authenticate());
  // The second call has to send the token it found under the lower-case header name.
  EXPECT_TRUE(lower.authenticate());
  // A check that passes with another success status than 200 is no check:
  // the connector logs in again.
  os.control("/config", R"({"domains_status": 203})");
  openstack_cloud_op strict(os.settings());
  // This first call has no token yet and so skips the check; the 203 matters for the second call,
  // which does one GET, rejects the answer and does one POST.
  ASSERT_TRUE(strict.authenticate());
  os.control("/forget");
  ASSERT_TRUE(strict.authenticate());
  EXPECT_EQ(os.count("GET", "/identity/v3/auth/domains"), 1);
  EXPECT_EQ(os.count("POST", "/identity/v3/auth/tokens"), 1);
  os.control("/config", R"({"domains_status": 200})");
  // A login answered without a token is no login.
  os.control("/config", R"({"token_header": ""})");
  openstack_cloud_op tokenless(os.settings());
  EXPECT_FALSE(tokenless.authenticate());

  // A wrong password: false, one error line with the URL and the status.
  pt::ptree bad = os.settings();
  bad.put("cloud_password", "wrong-password");
  openstack_cloud_op refused(bad);
  EXPECT_FALSE(refused.authenticate());
  const std::string text = log.text();
  EXPECT_NE(text.find(os.base() + "/identity/v3/auth/tokens - "), std::string::npos);
  EXPECT_NE(text.find(", 401)"), std::string::npos);
  for (const auto& r : os.requests()) {
    std::string t = header(r, "X-AUTH-TOKEN");
    if (t.size() > 8) {
      EXPECT_EQ(text.find(t.substr(1)), std::string::npos) << "token in the log";
    }
  }
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("wrong-password"), std::string::npos);
}

// The first bytes of a file and of a disk read through its reader-writer.
// SHA-256 of the disk's used areas (as a full pass finds them) read through
// the disk and read from the file, and how many bytes they cover.
struct used_digests {
  // Hex digests over the same byte ranges, one read through the disk and one from the backing
  // file.
  std::string disk, file;
  std::uint64_t bytes = 0;
};
// A pass over the disk finds the areas in use, and the same ranges are then hashed from both
// sources. If the pass does not give exactly one disk, both digests are empty and therefore equal,
// so a caller must also look at bytes.
used_digests digest_used_areas(const disk::universal_rw_ptr& rw, const fs::path& file, std::uint64_t size) {
  used_digests out;
  disk::disks_op op(true, 32 << 20, 0x10000);
  auto areas = op.final_changed_area(disk::disk_map{{L"attached", {rw, size}}});  // keyed by the disk's path
  if (areas.size() != 1) return out;
  auto hex = [](EVP_MD_CTX* c) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c, md, &n);
    std::string h;
    char two[3];
    // Two digits and the closing zero fill the buffer; %02x keeps the leading zero, so a byte of
    // 10 becomes "0a" and not "a".
    for (unsigned i = 0; i < n; ++i) std::snprintf(two, sizeof two, "%02x", md[i]), h += two;
    return h;
  };
  EVP_MD_CTX* on_disk = EVP_MD_CTX_new();
  EVP_MD_CTX* in_file = EVP_MD_CTX_new();
  EVP_DigestInit_ex(on_disk, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(in_file, EVP_sha256(), nullptr);
  std::ifstream in(file, std::ios::binary);
  for (const auto& e : areas.begin()->second) {
    // A whole area is held in memory at a time, and its length must fit the 32 bits that read()
    // takes.
    std::string a(e.length, '\0'), b;
    in.seekg(static_cast<std::streamoff>(e.start));
    in.read(a.data(), static_cast<std::streamsize>(a.size()));
    // A failed read puts this word into the disk's digest, so the digests differ and the failure
    // shows in the comparison.
    if (!rw->read(e.start, static_cast<std::uint32_t>(e.length), b)) b = "unreadable";
    EVP_DigestUpdate(in_file, a.data(), a.size());
    EVP_DigestUpdate(on_disk, b.data(), b.size());
    out.bytes += e.length;
  }
  out.disk = hex(on_disk);
  out.file = hex(in_file);
  EVP_MD_CTX_free(on_disk);
  EVP_MD_CTX_free(in_file);
  return out;
}

// The steps build on each other: a snapshot is taken, the source is then overwritten, and a volume
// made from the snapshot must still show the old bytes when read through its attachment. At the
// end all volumes and snapshots are deleted, and the peer's state folders must be empty.
TEST_F(openstack, a_round_of_snapshot_volume_attachment_and_cleanup) {
  stand_in os(&certs);
  ASSERT_TRUE(os.up());
  // A volume holding ext4 with files.
  const fs::path src = dir / "files";
  fs::create_directories(src / "d");
  std::string data;
  // The LL is needed: the last line is 299999 * 7919 = 2375692081, which is more than a 32-bit int
  // can hold.
  for (int i = 0; i < 300000; ++i) data += std::to_string(i * 7919LL) + "\n";
  velmor_test::write_file(src / "d" / "numbers.txt", data);
  velmor_test::write_file(src / "hello", "hello cloud\n");
  const fs::path image = dir / "vol.img";
  // The image is a sparse file of 1 GiB, and mkfs.ext4 copies the folder into it with -d, so
  // nothing has to be mounted. Joined with &&, the commands give 0 only if both succeed.
  ASSERT_EQ(std::system(("truncate -s 1G " + image.string() + " && mkfs.ext4 -q -F -E nodiscard -d " + src.string() +
                         " " + image.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  os.control("/seed", R"({"id": "vol-source-0001", "source": ")" + image.string() + R"(", "size_gib": 1})");
  // With two snapshots to a page, the three made below need two pages. Each new snapshot reports
  // "creating" for its first two status reads.
  os.control("/config", R"({"page_size": 2, "creating_reads": 2})");

  openstack_cloud_op c(os.settings());
  ASSERT_TRUE(c.authenticate());
  // The map orders by key, so "Mgmt" comes before "SnapshotId" in the body checked below, although
  // it is listed after it here.
  metadata_map meta{{"JobUUID", "j1"}, {"SnapshotId", "7"}, {"Mgmt", "m"}, {"SnapshotTime", "100"}};
  const std::string sid = c.create_snapshot("vol-source-0001", "snap-a", "made by the job", meta);
  ASSERT_FALSE(sid.empty());
  {
    auto rs = os.requests();
    EXPECT_EQ(rs.back().body,
              "{\"snapshot\":{\"name\":\"snap-a\",\"volume_id\":\"vol-source-0001\",\"description\":\"made by the "
              "job\",\"metadata\":{\"JobUUID\":\"j1\",\"Mgmt\":\"m\",\"SnapshotId\":\"7\",\"SnapshotTime\":\"100\"},"
              "\"force\":\"true\"}}\n");
    EXPECT_EQ(header(rs.back(), "Content-Type"), "application/json");
  }
  // "creating" for two reads, then "available".
  EXPECT_EQ(c.get_snapshot_status(sid), "creating");
  EXPECT_EQ(c.get_snapshot_status(sid), "creating");
  EXPECT_EQ(c.get_snapshot_status(sid), "available");
  // The name adds the prefix and the id takes it off again, so this asks for sid itself, by way of
  // both conversions.
  auto info = c.get_snapshot_info(c.get_snapshot_id(c.get_snapshot_name(sid)));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, GiB);
  EXPECT_EQ(info->volume_id, "vol-source-0001");
  EXPECT_EQ(info->snapshot_id, "7");
  EXPECT_FALSE(info->is_checkpoint);

  // The volume changes after its snapshot.
  {
    // Opening for reading and writing keeps the file's length; output alone would empty it. The
    // first MiB, overwritten here, contains the ext4 superblock, so the later e2fsck can succeed
    // only on a volume that holds the snapshot's bytes.
    std::fstream f(os.state() / "volumes" / "vol-source-0001", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f << std::string(1 << 20, 'Z');
  }
  // A checkpoint and a snapshot the system did not make: three, over two pages.
  const std::string cp = c.create_snapshot("vol-source-0001", "cp", "", {{"SnapshotId", "8"}, {"IsCheckPoint", "true"}});
  // With no SnapshotId in its metadata, this one is missing from both lists below, the plain one
  // and the one of checkpoints.
  const std::string foreign = c.create_snapshot("vol-source-0001", "other", "", {});
  ASSERT_FALSE(cp.empty());
  ASSERT_FALSE(foreign.empty());
  os.control("/forget");
  // Three snapshots at two a page take two requests. A volume without matching snapshots gets no
  // entry in the map, which is why "vol-none" does not add to the size.
  auto plain = c.list_snapshots({"vol-source-0001", "vol-none"}, false);
  EXPECT_EQ(os.count("GET", "/snapshots"), 2);
  // Checked before the map is indexed, because operator[] would add an entry that is not there.
  ASSERT_EQ(plain.size(), 1u);
  ASSERT_EQ(plain["vol-source-0001"].size(), 1u);
  EXPECT_EQ(plain["vol-source-0001"].front()->id, sid);
  auto checkpoints = c.list_snapshots({"vol-source-0001"}, true);
  ASSERT_EQ(checkpoints["vol-source-0001"].size(), 1u);
  EXPECT_EQ(checkpoints["vol-source-0001"].front()->id, cp);
  EXPECT_TRUE(c.list_snapshots({}, false).empty());

  // A volume from the snapshot, attached to the appliance, found by its
  // identity text: its bytes are the snapshot's and its file system clean.
  const std::string vid = c.create_volume_from_snapshot(sid, "readable", GiB - (1 << 20), "", {}, "host");
  ASSERT_FALSE(vid.empty());
  // Sizes are rounded up to whole GiB: the request for 1 MiB less than 1 GiB gives a volume of
  // exactly 1 GiB.
  EXPECT_EQ(c.get_volume_info(vid), (std::pair<std::string, std::uint64_t>("readable", GiB)));
  std::string device;
  ASSERT_TRUE(c.attach_volume(appliance, vid, device));
  auto attached = c.list_vm_volumes(appliance);
  ASSERT_EQ(attached.count(vid), 1u);
  // The identity holds the first 20 characters of the volume's id, and disk_of uses this text to
  // find the disk on the machine.
  EXPECT_EQ(attached[vid].second, "{ \"serial_number\": \"" + vid.substr(0, 20) + "\" }");
  auto d = disk_of(attached[vid].second);
  ASSERT_TRUE(d);
  {
    auto rw = disk::direct_io_rw::open(drive(*d), true);
    ASSERT_TRUE(rw);
    // Compared with the snapshot's file and not with the source volume, whose first MiB has
    // changed since.
    auto used = digest_used_areas(rw, os.state() / "snapshots" / sid, GiB);
    // ext4's metadata and both files, but not the whole empty volume
    EXPECT_GT(used.bytes, data.size());
    // At most 256 MiB of the 1 GiB may count as used. Together with the lower bound this keeps two
    // empty digests from passing as a match.
    EXPECT_LT(used.bytes, GiB / 4);
    EXPECT_EQ(used.disk, used.file);
  }
  // -f forces the check even if the file system is marked clean, and -n changes nothing; the exit
  // status 0 means that no errors were found.
  EXPECT_EQ(std::system(("e2fsck -fn " + (os.state() / "volumes" / vid).string() + " >/dev/null 2>&1").c_str()), 0);

  // A second volume written through its attachment keeps what was written
  // over a detach and a new attach.
  const std::string wid = c.create_volume_from_snapshot(cp, "target", GiB, "", {}, "");
  ASSERT_FALSE(wid.empty());
  ASSERT_TRUE(c.attach_volume(appliance, wid, device));
  std::string pattern;
  // The running number makes the text differ from place to place, so data that lands at a wrong
  // offset is noticed. The loop may overshoot 1 MiB, and resize cuts it to the exact length.
  for (int i = 0; pattern.size() < (1 << 20); ++i) pattern += "block " + std::to_string(i) + ";";
  pattern.resize(1 << 20);
  {
    // The block closes the disk before the volume is detached.
    auto wd = disk_of(c.list_vm_volumes(appliance)[wid].second);
    ASSERT_TRUE(wd);
    auto rw = disk::direct_io_rw::open(drive(*wd), false);
    ASSERT_TRUE(rw);
    std::uint32_t n = 0;
    // The offset is 512 MiB, the middle of the 1 GiB volume, well away from the first MiB
    // overwritten earlier.
    ASSERT_TRUE(rw->write(512ULL << 20, pattern, n));
    // The write has to reach the volume before the detach, or the read after the new attach could
    // miss it.
    ASSERT_TRUE(rw->flush());
  }
  ASSERT_TRUE(c.detach_volume(appliance, wid));
  // After the detach, no disk with this identity may be left on the machine.
  EXPECT_FALSE(disk_of("{\"serial_number\":\"" + wid.substr(0, 20) + "\"}"));
  EXPECT_TRUE(c.detach_volume(appliance, wid));  // no longer attached
  ASSERT_TRUE(c.attach_volume(appliance, wid, device));
  {
    auto wd = disk_of(c.list_vm_volumes(appliance)[wid].second);
    ASSERT_TRUE(wd);
    auto rw = disk::direct_io_rw::open(drive(*wd), true);
    std::string back;
    ASSERT_TRUE(rw && rw->read(512ULL << 20, 1 << 20, back));
    EXPECT_EQ(back, pattern);
    // The peer's own file is read as well, which shows that the bytes reached this volume and not
    // just something that answers for it.
    std::ifstream f(os.state() / "volumes" / wid, std::ios::binary);
    f.seekg(512LL << 20);
    std::string file(1 << 20, '\0');
    f.read(file.data(), file.size());
    EXPECT_EQ(file, pattern);
  }

  // Detach and delete everything: nothing of the platform is left, and a
  // second deletion still answers true.
  for (const auto& [v, entry] : c.list_vm_volumes(appliance)) ASSERT_TRUE(c.detach_volume(appliance, v));
  EXPECT_TRUE(c.list_vm_volumes(appliance).empty());
  // Deleting what is already gone counts as success, so a cleanup can be repeated, and the status
  // of a missing volume is an empty string.
  for (const auto& v : {vid, wid, std::string("vol-source-0001")}) {
    ASSERT_TRUE(c.delete_volume(v));
    EXPECT_TRUE(c.delete_volume(v));
    EXPECT_TRUE(c.get_volume_status(v).empty());
  }
  for (const auto& s : {sid, cp, foreign}) {
    ASSERT_TRUE(c.delete_snapshot(s));
    EXPECT_TRUE(c.delete_snapshot(s));
  }
  EXPECT_TRUE(fs::is_empty(os.state() / "volumes"));
  EXPECT_TRUE(fs::is_empty(os.state() / "snapshots"));
}

// Each row gives the peer a set of fault rules and then runs one check. Most rules have "times":
// 1, so they spoil one request and later ones get the peer's normal answer.
TEST_F(openstack, the_platforms_faults_end_in_failure_values) {
  stand_in os(&certs);
  stand_in elsewhere(&certs);
  ASSERT_TRUE(os.up() && elsewhere.up());
  os.control("/seed", R"({"id": "X", "size_gib": 1})");
  // One snapshot to a page makes the three below take three requests, which gives the rows a
  // middle page to break; with no "creating" reads, a status is "available" at once.
  os.control("/config", R"({"page_size": 1, "creating_reads": 0})");
  openstack_cloud_op c(os.settings());
  ASSERT_TRUE(c.authenticate());
  const std::string s1 = c.create_snapshot("X", "a", "", {{"SnapshotId", "1"}});
  const std::string s2 = c.create_snapshot("X", "b", "", {{"SnapshotId", "2"}});
  const std::string s3 = c.create_snapshot("X", "c", "", {{"SnapshotId", "3"}});
  ASSERT_FALSE(s1.empty() || s2.empty() || s3.empty());
  // Counts the snapshots listed for X. Those made with empty metadata are left out, so the rows
  // that try to create one cannot change the number.
  auto listed = [&] { return c.list_snapshots({"X"}, false)["X"].size(); };
  ASSERT_EQ(listed(), 3u);
  // Left open on purpose: each user adds the address and closes the JSON with "}]}, then passes it
  // through quoted() to place it inside a rule.
  const std::string page = R"({"snapshots": [], "snapshots_links": [{"rel": "next", "href": ")";

  struct row {
    const char* name;
    std::string rules;
    std::function<bool()> holds;
  };
  const row rows[] = {
      {"429 on create", R"([{"method": "POST", "path": "/snapshots$", "status": 429, "times": 1}])",
       [&] { return c.create_snapshot("X", "n", "", {}).empty(); }},
      {"500 on create", R"([{"method": "POST", "path": "/snapshots$", "status": 500, "times": 1}])",
       [&] { return c.create_snapshot("X", "n", "", {}).empty(); }},
      {"200 where 202 is due",
       R"([{"method": "POST", "path": "/snapshots$", "status": 200, "body": "{\"snapshot\": {\"id\": \"z\"}}",
            "times": 1},
           {"method": "POST", "path": "/volumes$", "status": 200, "body": "{\"volume\": {\"id\": \"v\"}}",
            "times": 1}])",
       [&] {
         // A 200 is refused even though the body carries an id, since creating a snapshot or a
         // volume has to be answered with 202.
         return c.create_snapshot("X", "n", "", {}).empty() &&
                c.create_volume_from_snapshot(s1, "n", GiB, "", {}, "").empty();
       }},
      {"a volume without a name is named by its id", "[]",
       [&] { return c.get_volume_info("X") == std::pair<std::string, std::uint64_t>("X", GiB); }},
      {"202 where 200 is due", R"([{"method": "POST", "path": "os-volume_attachments", "status": 202, "times": 1}])",
       [&] {
         std::string d;
         // Attaching is the other way round: 200 is the one success, and 202 counts as a failure.
         return !c.attach_volume("m", "X", d);
       }},
      {"429 on delete", R"([{"method": "DELETE", "path": "/snapshots/", "status": 429, "times": 1}])",
       [&] { return !c.delete_snapshot(s1) && c.get_snapshot_status(s1) == "available"; }},
      {"500 on a middle page", R"([{"method": "GET", "path": "marker=", "status": 500, "times": 1}])",
       [&] { return listed() == 1; }},
      {"a delay below the time-out", R"([{"method": "GET", "path": "/volumes/X", "delay_ms": 200, "times": 1}])",
       [&] { return c.get_volume_status("X") == "available"; }},
      {"a delay above the time-out", R"([{"method": "GET", "path": "/volumes/X", "delay_ms": 2500, "times": 1}])",
       [&] { return c.get_volume_status("X").empty(); }},
      {"a dropped connection", R"([{"method": "GET", "path": "/volumes/X", "drop": true, "times": 1}])",
       [&] { return c.get_volume_info("X").second == 0; }},
      {"non-JSON where the answer is read",
       R"([{"method": "GET", "path": "/snapshots/", "status": 200, "body": "<html>", "times": 1}])", [&] {
         // On a 200 the body is parsed and the parser's exception reaches the caller. The next row
         // shows the difference: on a 503 the same body gives a null result and no exception.
         try {
           c.get_snapshot_info(s1);
         } catch (const pt::json_parser_error&) {
           return true;
         }
         return false;
       }},
      {"non-JSON on a failed status", R"([{"method": "GET", "path": "/snapshots/", "status": 503, "body": "<html>", "times": 1}])",
       [&] { return !c.get_snapshot_info(s1); }},
      {"a page without snapshots",
       R"([{"method": "GET", "path": "/snapshots$", "status": 200, "body": "{}", "times": 1}])", [&] {
         // Valid JSON without the "snapshots" key is not taken as an empty list; the exception
         // from the property tree reaches the caller.
         try {
           c.list_snapshots({"X"}, false);
         } catch (const pt::ptree_bad_path&) {
           return true;
         }
         return false;
       }},
      {"a self-referencing next link",
       R"([{"method": "GET", "path": "/snapshots$", "status": 200, "times": 1, "body": )" +
           quoted(page + os.base() + "/volume/v3/p1/snapshots\"}]}") + "}]",
       [&] { return listed() == 0 && os.count("GET", "/snapshots") == 1; }},
      {"a redirect to another host",
       R"([{"method": "GET", "path": "/volumes/X", "status": 302, "times": 1, "headers": [["Location", )" +
           quoted(elsewhere.base() + "/volume/v3/p1/volumes/X") + "]]}]",
       [&] { return c.get_volume_status("X").empty() && elsewhere.requests().empty(); }},
      {"a foreign next link",
       R"([{"method": "GET", "path": "/snapshots$", "status": 200, "times": 1, "body": )" +
           quoted(page + elsewhere.base() + "/volume/v3/p1/snapshots\"}]}") + "}]",
       [&] { return listed() == 0 && elsewhere.requests().empty(); }},
  };
  // The rows hold c by reference, so the limit applies to them: an answer after 200 ms is in time,
  // one after 2500 ms is not.
  c.timeout_seconds = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The order matters: old rules go first, then the recorded requests, so a row that counts
    // requests sees its own, and the new rules come last. The requests of elsewhere are not
    // cleared, so one stray request in any row would stay visible.
    os.control("/clear");
    os.control("/forget");
    os.fault(r.rules);
    EXPECT_TRUE(r.holds());
  }
  os.control("/clear");

  // An id that climbs out of its segment is encoded: nothing else is hit.
  os.control("/forget");
  // True, because nothing exists under the encoded id, and deleting what is missing succeeds. X is
  // still there afterwards, so the dots and the slash did not lead to it.
  EXPECT_TRUE(c.delete_snapshot("../volumes/X"));
  EXPECT_TRUE(c.delete_volume("../volumes/X"));
  EXPECT_EQ(c.get_volume_status("X"), "available");
  EXPECT_EQ(os.requests().front().path, "/volume/v3/p1/snapshots/..%2Fvolumes%2FX");
  // These ids cannot be encoded as a path segment, so the deletion fails, unlike that of an id
  // that is merely unknown.
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(c.delete_snapshot(bad)) << bad;
  EXPECT_EQ(listed(), 3u);

  // The platform forgets the token: operations fail until authenticate.
  os.control("/expire");
  EXPECT_TRUE(c.create_snapshot("X", "n", "", {}).empty());
  // A refused token must not be mistaken for a missing volume, which would answer true; X is found
  // again after the new login.
  EXPECT_FALSE(c.delete_volume("X"));
  ASSERT_TRUE(c.authenticate());
  EXPECT_EQ(c.get_volume_status("X"), "available");
}

TEST_F(openstack, no_credential_goes_to_an_unverified_or_plain_peer) {
  captured_log log(dir / "trace.log");
  {
    // A certificate of another CA: refused by libcurl, nothing handled.
    velmor_test::temp_dir other{"otherca"};
    // The fixture's CA stays the one the client trusts, while this server shows a certificate
    // issued by another.
    auto foreign = velmor_test::peers::make_test_certificates(other.path());
    stand_in os(&foreign);
    ASSERT_TRUE(os.up());
    openstack_cloud_op c(os.settings());
    EXPECT_FALSE(c.authenticate());
    // An empty list shows that the login body, which holds the password, did not get as far as a
    // handled request.
    EXPECT_TRUE(os.requests().empty());
    EXPECT_NE(log.text().find("[60]"), std::string::npos);
  }
  stand_in plain(nullptr);
  ASSERT_TRUE(plain.up());
  openstack_cloud_op c(plain.settings());
  EXPECT_FALSE(c.authenticate());
  // The refusal comes before anything is sent, and the log names the setting that would permit it.
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_NE(log.text().find("AllowPlainCloudCredentials"), std::string::npos);
  // The connector was built before this change and still follows it, so the permission is read
  // when it is used and not at construction.
  set_plain_opt_in(true);
  EXPECT_TRUE(c.authenticate());
  EXPECT_EQ(c.get_volume_status("none"), "");
  EXPECT_EQ(plain.count("POST", "/identity/v3/auth/tokens"), 1);
  EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

// The real identity service (Keystone on SQLite) behind a recording front.
TEST_F(openstack, a_real_identity_service_issues_checks_and_refuses_tokens) {
  // Without Keystone installed the test is skipped and does not fail.
  if (std::system("command -v keystone-manage >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-keystone missing";
  stand_in ks(&certs, "keystone_peer.py", {"pass-w0rd"});
  ASSERT_TRUE(ks.up());
  // The service creates the project itself, so its id must be read from the peer's state; the
  // fixed "p1" of settings() would not match.
  const std::string project = velmor_test::read_file(ks.state() / "project_id");
  ASSERT_FALSE(project.empty());
  pt::ptree s = ks.settings();
  s.put("cloud_password", "pass-w0rd");
  s.put("project_id", project);
  // The connector appends /v3/auth/tokens to this endpoint, and this service answers at its root,
  // without the "/identity" of the other script.
  s.put("Endpoints.identity", ks.base());
  captured_log log(dir / "trace.log");
  openstack_cloud_op c(s);
  ASSERT_TRUE(c.authenticate());
  ASSERT_TRUE(c.authenticate());
  EXPECT_EQ(ks.count("POST", "/v3/auth/tokens"), 1);
  EXPECT_EQ(ks.count("GET", "/v3/auth/domains"), 1);
  auto rs = ks.requests();
  // As above, the last request is the check made by the second authenticate, so it carries the
  // token in use.
  const std::string token = header(rs.back(), "X-AUTH-TOKEN");
  ASSERT_GT(token.size(), 20u);

  // The token is revoked: one check, one login.
  {
    common::http_client http(true);
    long status = 0;
    std::string body, headers;
    // The token revokes itself: X-Auth-Token says who asks and X-Subject-Token which token ends.
    // The connector is not told and learns of it at its next check.
    http.delete_request(ks.base() + "/v3/auth/tokens", {}, {}, {},
                        {"X-Auth-Token:" + token, "X-Subject-Token:" + token}, nullptr, 0, status, body, headers, 0);
    ASSERT_EQ(status, 204) << body;
  }
  // Clears the record, including the DELETE above, so that the counts below show just one check
  // and one login.
  ks.control("/forget");
  ASSERT_TRUE(c.authenticate());
  EXPECT_EQ(ks.count("GET", "/v3/auth/domains"), 1);
  EXPECT_EQ(ks.count("POST", "/v3/auth/tokens"), 1);

  s.put("cloud_password", "not-the-password");
  openstack_cloud_op refused(s);
  EXPECT_FALSE(refused.authenticate());
  const std::string text = log.text();
  EXPECT_NE(text.find(ks.base() + "/v3/auth/tokens - "), std::string::npos);
  EXPECT_NE(text.find(", 401)"), std::string::npos);
  EXPECT_EQ(text.find("pass-w0rd"), std::string::npos);
  EXPECT_EQ(text.find("not-the-password"), std::string::npos);
  // These requests include the check with the revoked token as well as the one with the new
  // login's answer still to come, and whatever tokens they carry must be absent from the log.
  for (const auto& r : ks.requests()) {
    std::string t = header(r, "X-AUTH-TOKEN");
    if (t.size() > 20) {
      EXPECT_EQ(text.find(t.substr(1)), std::string::npos) << "token in the log";
    }
  }
}

}  // namespace
