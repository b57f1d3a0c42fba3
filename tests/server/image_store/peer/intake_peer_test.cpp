// The image intake served on loopback by the generated processor, driven by
// an independent Python client generated from the same interface definition:
// a real ext4 image goes in through write2 packed lists and write, and comes
// back out of the repository byte for byte.
#include <gtest/gtest.h>

#include "../intake_fixture.hpp"
#include "../loopback_intake.hpp"
#include "idl/python_peer.hpp"
#include "platform/utf.hpp"
#include "server/image_store/read_imagex.hpp"

namespace server::test {
namespace {

namespace fs = std::filesystem;

// A 16 MiB ext4 file system made by mkfs from a folder of files.
fs::path make_ext4(const velmor_test::temp_dir& dir) {
  fs::path content = dir / "content";
  fs::create_directories(content / "etc");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a configuration file\n";
  velmor_test::write_file(content / "etc" / "settings.conf", text);
  const std::string noise = velmor_test::noise(3 << 20, 12345);
  velmor_test::write_file(content / "random.bin", noise);
  fs::path image = dir / "disk.ext4";
  std::string command = "/usr/sbin/mkfs.ext4 -q -F -E root_owner=0:0 -d '" + content.string() + "' '" +
                        image.string() + "' 16M >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return image;
}

TEST(intake_peer, python_client_streams_an_ext4_image_that_replays_exactly) {
  folders f;
  velmor_test::temp_dir work{"ext4"};
  fs::path image = make_ext4(work);
  ASSERT_FALSE(image.empty()) << "mkfs.ext4 failed";
  auto handler = f.make();
  loopback_server served(handler);
  std::string name = image_name(42);
  auto result = idl_test::run_python_peer(
      "intake_peer.py", {"--port", std::to_string(served.port()), "--source", image.string(), "--repo",
                         f.repo.path().string(), "--job", job, "--name", name});
  ASSERT_EQ(result.exit_code, 0) << result.output;

  // The same image read back through the reader the writing jobs use.
  std::list<std::wstring> none;
  read_imagex reader(f.repo_op(), name, nullptr, std::string("me"), none, none);
  auto journal = reader.get_journal_info();
  ASSERT_TRUE(journal);
  auto header = reader.get_image_info();
  ASSERT_TRUE(header && header->closed);
  EXPECT_FALSE(header->is_direct_mode());  // the ".cdp" of the comment is no marker
  std::string copy(header->size, '\0');
  for (std::uint64_t k = 0; k < journal->block_count; ++k) {
    std::int32_t bytes = 0;
    auto block = reader.get_image_block(header->get_block_name(k), bytes);
    ASSERT_TRUE(block) << k;
    std::vector<std::shared_ptr<data_block>> blocks;
    ASSERT_TRUE(read_imagex::get_data_blocks(*block, blocks));
    for (const auto& d : blocks) copy.replace(d->offset, d->data.size(), d->data);
  }
  EXPECT_TRUE(copy == velmor_test::read_file(image));
}

}  // namespace
}  // namespace server::test
