// The image records: exact bytes, round trips, and refusal of
// records whose counts do not fit the bytes present.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "common/image_format/data_block.hpp"
#include "common/image_format/file_mode_records.hpp"
#include "common/image_format/image_records.hpp"
#include "common/image_format/record_io.hpp"

namespace server {
namespace {

// A failed save is reported, but the bytes written so far are still returned, so the calling test
// goes on to its own comparison.
std::string saved(imagex_base& r) {
  std::stringstream s;
  EXPECT_TRUE(r.save(s));
  return s.str();
}

// Returns the verdict of load over exactly these bytes. Bytes that load leaves unread in the
// stream go unnoticed here.
template <class R>
bool loads(R& r, const std::string& bytes) {
  std::stringstream s(bytes);
  return r.load(s);
}

// Turns bytes into text so that a mismatch in a record full of zeros can be read in the failure
// message. The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80
// up.
std::string hex(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Lets expected records be written as sums of their fields. The number is encoded by put_u32 from
// record_io, so these expectations check the order and width of fields, not the byte order inside
// a number.
std::string u32(std::uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}
std::string u64(std::uint64_t v) {
  std::string s;
  put_u64(s, v);
  return s;
}
// The prefix counts bytes, not characters, and there is no terminator: u"vol" becomes the count 6
// and then v, 0, o, 0, l, 0. An empty text is four zero bytes.
std::string text(const std::u16string& t) {
  std::string s = u32(static_cast<std::uint32_t>(t.size() * 2));
  for (char16_t c : t) s += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  return s;
}

TEST(image_journal, empty_journal_is_the_21_bytes) {
  image_journal j;
  // The 21 bytes are 4 for the empty name, 8 for the block count, 1 for the closed flag, 4 for the
  // length of the tags and 4 for "JURL".
  EXPECT_EQ(hex(saved(j)), "00000000" "0000000000000000" "00" "00000000" "4A55524C");
}

TEST(image_journal, tags_round_trip_and_older_forms_load) {
  image_journal j;
  j.name = L"x.close";
  j.block_count = 9;
  j.closed = 1;
  j.tags = {1, 4, 9};
  std::string b = saved(j);
  // The tags are preceded by their length in bytes, so three tags of eight bytes give 24, not 3.
  EXPECT_EQ(b, text(u"x.close") + u64(9) + "\x01" + u32(24) + u64(1) + u64(4) + u64(9) + "JURL");
  image_journal back;
  ASSERT_TRUE(loads(back, b));
  EXPECT_EQ(back.name, L"x.close");
  EXPECT_EQ(back.block_count, 9u);
  EXPECT_EQ(back.tags, (std::vector<std::uint64_t>{1, 4, 9}));

  // A journal that ends after its flag, or after its tags, still loads.
  image_journal old;
  // The zero flag is built with std::string(1, '\0') because a "\0" literal added to a string
  // counts as empty and would drop the byte.
  ASSERT_TRUE(loads(old, text(u"") + u64(3) + std::string(1, '\0')));
  EXPECT_EQ(old.block_count, 3u);
  EXPECT_TRUE(old.tags.empty());
  image_journal no_tag;
  EXPECT_TRUE(loads(no_tag, text(u"") + u64(3) + std::string(1, '\0') + u32(8) + u64(2)));
  EXPECT_EQ(no_tag.tags, (std::vector<std::uint64_t>{2}));
}

TEST(image_file, header_bytes_with_and_without_the_version_marker) {
  image_file h;
  h.name = L"vol";
  h.size = 0x1000;
  h.buffer_size = 40;
  std::string b = saved(h);
  // The layout is six texts, of which the first is the base, the second the name and the last the
  // attributes, then the size, four flag bytes, the buffer size, the checkpoint byte and the tag.
  // The test sets no attributes, so ".v1" is the default of a new header. The flags are given with
  // an explicit length because they contain zeros.
  std::string expected = text(u"") + text(u"vol") + text(u"") + text(u"") + text(u"") + text(u".v1") + u64(0x1000) +
                         std::string("\0\0\x01\0", 4) + u32(40) + std::string(1, '\0') + "IMGE";
  EXPECT_EQ(hex(b), hex(expected));
  image_file back;
  ASSERT_TRUE(loads(back, b));
  EXPECT_EQ(saved(back), b);
  EXPECT_EQ(back.buffer_size, 40u);

  // Without ".v1" the header ends after the flags and loads without a tag.
  std::string v1 = text(u"b") + text(u"n") + text(u"") + text(u"") + text(u"") + text(u"") + u64(7) +
                   std::string("\x01\0\x01\0", 4);
  image_file old;
  // Set to a value the bytes do not carry, so the 0 afterwards shows that load resets a field the
  // short header lacks instead of leaving the old one.
  old.buffer_size = 99;
  ASSERT_TRUE(loads(old, v1));
  EXPECT_EQ(old.buffer_size, 0u);
  EXPECT_EQ(old.closed, 1);
  // A header loaded in the short form is saved in the short form again; it is not upgraded to the
  // one with the marker and the tag.
  EXPECT_EQ(saved(old), v1);

  // A second-version header may end after is_checkpoint; a wrong tag fails.
  std::string cut = expected.substr(0, expected.size() - 4);
  image_file c;
  EXPECT_TRUE(loads(c, cut));
  std::string wrong = cut + "IMGF";
  image_file w;
  EXPECT_FALSE(loads(w, wrong));
}

TEST(image_file, texts_long_and_with_zero_units) {
  image_file h;
  h.name = std::wstring(600, L'n');
  h.base = std::wstring(512, L'b');
  image_file back;
  ASSERT_TRUE(loads(back, saved(h)));
  EXPECT_EQ(back.name, h.name);
  EXPECT_EQ(back.base, h.base);

  std::string b = text(u"ab\0cd") + text(u"") + text(u"") + text(u"") + text(u"") + text(u"") + u64(0) +
                  std::string(4, '\0');
  image_file z;
  ASSERT_TRUE(loads(z, b));
  EXPECT_EQ(z.base, L"ab");
}

TEST(image_file, markers_are_read_only_before_the_close_comment) {
  struct row {
    const wchar_t* attributes;
    // The modes build on each other: the non_cache_mode marker also turns on direct mode. The last
    // two rows show that everything from the first brace on is comment text, so a marker inside it
    // has no effect, even if nothing stands before the brace.
    bool second, direct, non_cache;
  } rows[] = {
      {L".v1", true, false, false},
      {L".v1.cdp", true, true, false},
      {L".v1.non_cache_mode", true, true, true},
      {L".v1{\"note\":\"x.cdp .non_cache_mode\"}", true, false, false},
      {L"{.v1}", false, false, false},
  };
  for (const row& r : rows) {
    image_file h;
    h.attributes = r.attributes;
    EXPECT_EQ(h.is_second_version(), r.second) << r.attributes;
    EXPECT_EQ(h.is_direct_mode(), r.direct) << r.attributes;
    EXPECT_EQ(h.is_non_cache_mode(), r.non_cache) << r.attributes;
  }
  image_file h;
  h.attributes = L".v1.cdp{\"a\":1}";
  // The comment includes its braces; attributes without a brace give an empty one.
  EXPECT_EQ(h.get_comment(), L"{\"a\":1}");
  h.attributes = L".v1.cdp";
  EXPECT_EQ(h.get_comment(), L"");
  h.name = L"vol";
  // The number is decimal and padded to eight digits. Eight is a minimum width: 123456789 keeps
  // all nine digits.
  EXPECT_EQ(h.get_block_name(0), L"vol-00000000");
  EXPECT_EQ(h.get_block_name(123456789), L"vol-123456789");
}

TEST(image_block, compression_rule_and_expansion) {
  const std::string zeros(65536, '\0');
  std::shared_ptr<image_block> z;
  {
    // This string dies at the closing brace, so the checks below would read freed memory if a
    // compressed block referred to the data it was made from.
    std::string received = zeros;
    z = image_block::from_data(4096, received);
  }
  EXPECT_EQ(z->compressed, 1);
  EXPECT_LT(z->stored().size(), zeros.size());
  // The compressed bytes are the block's own: they outlive the data, and a
  // copy of the block holds them as long as it lives.
  image_block copy = *z;
  z.reset();
  EXPECT_EQ(copy.expand(), zeros);
  // The sum follows the record: start 8, length 4, compression flag 1, stored size 4, the stored
  // bytes, tag 4.
  EXPECT_EQ(saved(copy).size(), 8 + 4 + 1 + 4 + copy.stored().size() + 4);

  std::mt19937 rng(7);
  // Random bytes do not shrink under LZ4, so the block keeps them raw with flag 0. The fixed seed
  // gives the same bytes on each run.
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  auto n = image_block::from_data(0, noise);
  EXPECT_EQ(n->compressed, 0);
  // An uncompressed block points into the caller's string, so that string must outlive the block
  // and must not be changed while the block is in use.
  EXPECT_EQ(n->stored().data(), noise.data());  // refers, no copy
  std::string b = saved(*n);
  EXPECT_EQ(b, u64(0) + u32(4096) + std::string(1, '\0') + u32(4096) + noise + "BLCK");
  image_block back;
  ASSERT_TRUE(loads(back, b));
  EXPECT_EQ(back.expand(), noise);
}

TEST(image_block, packed_list_bytes_and_entries) {
  std::vector<block_range> ranges{{512, 3, "abc"}, {8192, 2, "de"}};
  std::string packed = write_packed_block_list(ranges);
  // Each entry is a start of 8 bytes, a length of 4, a data size of 4 and the data. This list
  // takes 4 + (16 + 3) + (16 + 2) = 41 bytes.
  EXPECT_EQ(packed, u32(2) + u64(512) + u32(3) + u32(3) + "abc" + u64(8192) + u32(2) + u32(2) + "de");
  auto list = read_packed_block_list(packed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].start, 8192u);
  EXPECT_EQ(list[1].data, "de");
  EXPECT_TRUE(read_packed_block_list(u32(0)).empty());

  // A compressed packed list expands to exactly its length before it is read.
  std::string big = write_packed_block_list({{0, 40000, std::string(40000, 'x')}});
  // A packed list travels as an ordinary block; the special value packed_list_start in its start
  // field is what tells a reader to treat the content as a list.
  auto block = image_block::from_data(packed_list_start, big);
  ASSERT_EQ(block->compressed, 1);
  image_block back;
  ASSERT_TRUE(loads(back, saved(*block)));
  EXPECT_EQ(read_packed_block_list(back.expand())[0].data, std::string(40000, 'x'));
}

// A list built in place over a buffer that already holds bytes (kept from an
// earlier, longer list, and too short for what comes): entries shortened and
// taken back leave exactly the list written from the ranges kept.
TEST(image_block, packed_list_built_in_place_equals_the_written_list) {
  std::string buffer(40, '#');
  packed_list_builder list(buffer);
  // add reserves the room and returns where the data goes. The bytes are copied in at once because
  // a later add may grow the string and move its contents, which leaves the old pointer dangling.
  std::memcpy(list.add(512, 4, 4), "abcd", 4);
  list.shorten_last(3);
  // The 40 bytes held the first entry (4 + 16 + 4 = 24), but not this one as well: after the
  // shortening 23 are used, and 16 + 5 more make 44.
  std::memcpy(list.add(4096, 5, 5), "zzzzz", 5);
  list.drop_last();
  const std::string big(100000, 'q');  // beyond the buffer: it grows
  std::memcpy(list.add(8192, 100000, 100000), big.data(), big.size());
  list.add(1 << 20, 0, 0);
  list.drop_last();
  // Only the latest add can be taken back. The previous call undid it, so this one must leave the
  // entry at 8192 alone, and the count stays 2.
  list.drop_last();  // nothing more to take back: the list stays
  const std::string expected = write_packed_block_list({{512, 3, "abc"}, {8192, 100000, big}});
  // The buffer may be longer than the list, and what lies past size() is left over from before.
  // Users must take only the first size() bytes, here 4 + 19 + 100016 = 100039.
  ASSERT_GE(buffer.size(), list.size());
  EXPECT_EQ(list.count(), 2u);
  // compare is used inside EXPECT_TRUE so that a failure does not print two texts of 100000 bytes.
  // It also fails if the lengths differ.
  EXPECT_TRUE(buffer.compare(0, list.size(), expected) == 0);
  auto back = read_packed_block_list(std::string_view(buffer).substr(0, list.size()));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].data, "abc");

  // The same buffer serves the next list from its start.
  packed_list_builder next(buffer);
  // A new builder starts with a count of zero, which takes four bytes. The old entries may still
  // lie behind it but are outside the list.
  EXPECT_EQ(next.size(), 4u);
  EXPECT_EQ(read_packed_block_list(std::string_view(buffer).substr(0, next.size())).size(), 0u);
}

TEST(records, malformed_records_are_refused) {
  std::string good_lz4 = lz4_compress(std::string(1000, 'a'), 1000);
  // Each row is a record that must be refused by returning false. Many claim more than is present:
  // 800 bytes of tags with 8 there, or 0x7FFFFFFF bytes expanded from 4 although LZ4 gains at most
  // about 255 to 1. Others break a rule between fields, such as 12 bytes of tags, which is one and
  // a half entries, or an uncompressed block whose stored size is not its length.
  struct row {
    const char* what;
    std::function<bool()> parse;
  } rows[] = {
      {"text count 0xFFFFFFFF", [] { image_file h; return loads(h, u32(0xFFFFFFFF) + "ab"); }},
      {"odd text count", [] { image_journal j; return loads(j, u32(3) + "abc" + u64(0) + std::string(1, '\0')); }},
      {"truncated header", [] { image_file h; return loads(h, text(u"a") + text(u"b")); }},
      {"tags beyond the end", [] { image_journal j; return loads(j, text(u"") + u64(1) + std::string(1, '\0') + u32(800) + u64(1)); }},
      {"tags not whole entries", [] { image_journal j; return loads(j, text(u"") + u64(1) + std::string(1, '\0') + u32(12) + u64(1) + u32(0)); }},
      {"block data beyond the end", [] { image_block b; return loads(b, u64(0) + u32(10) + std::string(1, '\0') + u32(0xFFFFFFF0) + "xx"); }},
      {"stored size differs from length", [] { image_block b; return loads(b, u64(0) + u32(10) + std::string(1, '\0') + u32(4) + "abcd" + "BLCK"); }},
      {"compression flag 2", [] { image_block b; return loads(b, u64(0) + u32(4) + std::string(1, '\2') + u32(4) + "abcd" + "BLCK"); }},
      {"compressed length beyond any ratio", [] { image_block b; return loads(b, u64(0) + u32(0x7FFFFFFF) + std::string(1, '\1') + u32(4) + "abcd" + "BLCK"); }},
      {"data block without tag", [] { data_block d; std::stringstream s(u64(0) + u64(1) + u32(1) + "x"); return d.read(s); }},
      {"file block range count", [] { image_file_block f; return loads(f, u32(0) + u64(0) + u64(0) + u64(0) + u32(0x10000000) + "FLLB"); }},
      {"files block count", [] { image_files_block f; return loads(f, u32(0xFFFFFFFF) + "FSLB"); }},
      {"files block with a file block's tag", [] { image_files_block f; return loads(f, u32(0) + "FLLB"); }},
      {"files list without tag", [] { image_files_list f; return loads(f, u32(0)); }},
      {"files list not JSON", [] { image_files_list f; return loads(f, u32(3) + "{{{" + "FLLS"); }},
  };
  for (const row& r : rows) EXPECT_FALSE(r.parse()) << r.what;

  // These functions return data and have no verdict to give, so they report bad input by throwing
  // record_error. The entry with sizes of 0xFFFFFFFF is there because adding such a size to a
  // position in 32 bits would wrap around and seem to fit.
  struct expand_row {
    const char* what;
    std::function<void()> call;
  } expands[] = {
      {"lz4 that decodes short", [&] { lz4_expand(good_lz4, 1001); }},
      {"lz4 that is garbage", [] { lz4_expand(std::string(64, '\xF0'), 100); }},
      {"packed count beyond bytes", [] { read_packed_block_list(u32(1000) + u64(0)); }},
      {"packed entry size differs", [] { read_packed_block_list(u32(1) + u64(0) + u32(4) + u32(2) + "ab"); }},
      {"packed entry beyond end", [] { read_packed_block_list(u32(1) + u64(0) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF) + "ab"); }},
      {"packed list with stray bytes", [] { read_packed_block_list(u32(0) + "x"); }},
      {"packed list without count", [] { read_packed_block_list("ab"); }},
  };
  for (const expand_row& r : expands) EXPECT_THROW(r.call(), record_error) << r.what;
  // The same bytes expand when the right length is given, so the first row above fails for its
  // length of 1001 and for nothing else.
  EXPECT_EQ(lz4_expand(good_lz4, 1000), std::string(1000, 'a'));
}

TEST(data_block, bytes_and_tag) {
  data_block d(0);
  d.length = 1048576;
  d.data.assign(1048576, 'z');
  std::stringstream s;
  ASSERT_TRUE(d.write(s));
  // A data block has a start and a length of 8 bytes each, then a data size of 4, the data and the
  // tag. Its length is wider than the 4 bytes an image_block uses.
  EXPECT_EQ(s.str().size(), 8u + 8 + 4 + 1048576 + 4);
  data_block back;
  ASSERT_TRUE(back.read(s));
  EXPECT_EQ(back.data, d.data);

  data_block empty(5);
  std::stringstream e;
  ASSERT_TRUE(empty.write(e));
  EXPECT_EQ(e.str(), u64(5) + u64(0) + u32(0) + "DBLK");
  std::string wrong = e.str();
  wrong.back() = 'X';
  std::stringstream w(wrong);
  EXPECT_FALSE(data_block().read(w));
}

TEST(file_mode_records, round_trips) {
  image_files_list l;
  // The members of file_info are in the order path, type, size, created, modified; type 1 is a
  // folder.
  l.files["a"] = std::make_shared<file_info>(file_info{"a", 1, 0, 5, 6});
  l.files["a\\b"] = std::make_shared<file_info>(file_info{"a\\b", 0, 10, 7, 8});
  image_files_list lb;
  ASSERT_TRUE(loads(lb, saved(l)));
  ASSERT_EQ(lb.files.size(), 2u);
  EXPECT_EQ(lb.files["a\\b"]->size, 10u);
  EXPECT_EQ(lb.files["a"]->type, 1u);

  image_file_block f("12345");
  f.ranges = {{0, 2, "xy"}, {10, 1, "z"}};
  std::string fb = saved(f);
  // The path is counted and stored as single bytes here, unlike the two-byte texts of the image
  // header. With three 8-byte numbers, the range count, the two ranges and the tag this makes 76
  // bytes.
  EXPECT_EQ(fb.size(), 4u + 5 + 24 + 4 + (16 + 2) + (16 + 1) + 4);
  image_files_block many;
  many.files.push_back(std::make_shared<image_file_block>(f));
  image_files_block mb;
  ASSERT_TRUE(loads(mb, saved(many)));
  ASSERT_EQ(mb.files.size(), 1u);
  EXPECT_EQ(mb.files[0]->ranges[1].data, "z");
  image_files_block none;
  EXPECT_EQ(saved(none), u32(0) + "FSLB");

  image_missing_files m;
  m.files = {"x", "y"};
  image_missing_files back;
  ASSERT_TRUE(loads(back, saved(m)));
  EXPECT_EQ(back.files, m.files);
  // Cutting one byte damages only the tag, and that alone must refuse the record.
  EXPECT_FALSE(loads(back, saved(m).substr(0, saved(m).size() - 1)));
}

// A list written by another writer: what an entry lacks or cannot give as
// a number is 0, a missing path is the empty one, a repeated path keeps the
// later entry; the list as this system writes it, folder first, in texts.
TEST(file_mode_records, a_files_list_reads_leniently_and_writes_numbers_as_texts) {
  const std::string json =
      "{\"files\":[{\"t\":\"0\",\"p\":\"x\",\"s\":\"7\",\"c\":\"1\",\"m\":\"2\"},"
      "{\"t\":\"1\",\"p\":\"short\"},"
      "{\"t\":\"0\",\"p\":\"odd\",\"s\":\"12k\",\"c\":\"-3\",\"m\":\"\"},"
      "{\"t\":\"0\",\"s\":\"4\"},"
      "{\"t\":\"0\",\"p\":\"x\",\"s\":\"9\"}]}";
  image_files_list l;
  ASSERT_TRUE(loads(l, u32(static_cast<std::uint32_t>(json.size())) + json + "FLLS"));
  struct row {
    const char* path;
    std::uint64_t type, size, created, modified;
  };
  // Five entries leave four paths. The second "x" replaces the first entirely, so created and
  // modified are 0 and not the earlier 1 and 2. For "odd", "12k" is not read as 12 and "-3" does
  // not wrap to a huge unsigned number; both become 0.
  const row rows[] = {{"x", 0, 9, 0, 0}, {"short", 1, 0, 0, 0}, {"odd", 0, 0, 0, 0}, {"", 0, 4, 0, 0}};
  EXPECT_EQ(l.files.size(), std::size(rows));
  for (const auto& r : rows) {
    ASSERT_EQ(l.files.count(r.path), 1u) << r.path;
    const auto& f = *l.files.at(r.path);
    EXPECT_EQ(f.path, r.path);
    EXPECT_EQ(f.type, r.type) << r.path;
    EXPECT_EQ(f.size, r.size) << r.path;
    EXPECT_EQ(f.created, r.created) << r.path;
    EXPECT_EQ(f.modified, r.modified) << r.path;
  }

  image_files_list empty;
  // A length of zero is a valid empty list, although an empty text is not JSON; text that is
  // present but does not parse is refused.
  EXPECT_TRUE(loads(empty, u32(0) + "FLLS"));
  EXPECT_TRUE(empty.files.empty());
  image_missing_files none;
  EXPECT_TRUE(loads(none, u32(0) + "FLMS"));
  EXPECT_TRUE(none.files.empty());

  image_files_list share;
  // The file is put in before its folder, so the order found in the bytes comes from sorting: "a"
  // is a prefix of "a\\b" and sorts first.
  share.files["a\\b"] = std::make_shared<file_info>(file_info{"a\\b", 0, 10, 7, 8});
  share.files["a"] = std::make_shared<file_info>(file_info{"a", 1, 0, 5, 6});
  const std::string bytes = saved(share);
  // The closing quote in the search text keeps it from matching the entry of the file, whose path
  // also begins with a. In the file's search text the backslash appears doubled, as JSON escapes
  // it.
  const auto folder = bytes.find("\"p\": \"a\"");
  const auto file = bytes.find("\"p\": \"a\\\\b\"");
  ASSERT_NE(folder, std::string::npos) << bytes;
  ASSERT_NE(file, std::string::npos) << bytes;
  EXPECT_LT(folder, file) << "entries in byte-wise order of their paths";
  EXPECT_NE(bytes.find("\"t\": \"1\""), std::string::npos) << "numbers are JSON strings";
  EXPECT_NE(bytes.find("\"s\": \"10\""), std::string::npos);
}

// Random damage to valid records: every parser answers, none crashes or
// allocates what the bytes cannot hold. Bounded; sanitizer builds check it.
TEST(records, random_damage_is_answered_cleanly) {
  image_file h;
  h.name = L"{00000000-0000-0000-0000-000000000000}_aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  image_journal j;
  j.tags = {1, 2, 3};
  auto blk = image_block::from_data(packed_list_start, write_packed_block_list({{0, 300, std::string(300, 'q')}}));
  image_file_block fb("p");
  fb.ranges = {{0, 3, "abc"}};
  std::vector<std::string> seeds{saved(h), saved(j), saved(*blk), saved(fb)};
  // The seed is fixed, so a failing round comes back on the next run. The 4000 rounds give each of
  // the four seed records 1000 turns.
  std::mt19937 rng(1234);
  for (int round = 0; round < 4000; ++round) {
    std::string b = seeds[round % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<char>(rng()); break;
        // May cut the record down to nothing. The "x" put in then keeps the size above zero for
        // the remaining edits, which take a remainder by b.size().
        case 1: b.resize(rng() % (b.size() + 1)); if (b.empty()) b = "x"; break;
        // Aims at counts and lengths by writing a random 32-bit number. Near the end fewer than
        // four bytes are replaced by four, so the record can also grow: at the last byte it gains
        // three.
        case 2: { std::size_t at = rng() % b.size(); std::string v = u32(static_cast<std::uint32_t>(rng())); b.replace(at, std::min<std::size_t>(4, b.size() - at), v); } break;
      }
    }
    image_file h2; image_journal j2; image_block b2; image_file_block f2; image_files_block fs2; data_block d2;
    // The parsers all get the same bytes, whichever record they came from. The results are ignored
    // because either answer is acceptable; a crash or an exception is not.
    loads(h2, b); loads(j2, b); loads(f2, b); loads(fs2, b);
    std::stringstream s(b);
    d2.read(s);
    // A block that loads can still hold data that does not expand, or a list that does not read.
    // Only record_error is caught, so any other exception fails the test.
    if (loads(b2, b)) {
      try {
        std::string content = b2.expand();
        if (b2.start == packed_list_start) read_packed_block_list(content);
      } catch (const record_error&) {
      }
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace server
