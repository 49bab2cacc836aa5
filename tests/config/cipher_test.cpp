// Encryption at rest: building blocks, the whole-file layout and its reader, the field cipher
// and the document operations that keep stored tokens stable.
#include <gtest/gtest.h>

#include "config/config_cipher.hpp"
#include "store_test_support.hpp"

namespace tolvane {
namespace {

using testing_support::LogCapture;
using testing_support::TempFolder;

// Splits text at line feeds and drops them; an empty line stays as an empty string. Text after the
// last line feed is left out of the result and fails the expectation, which does not stop the
// test. Empty text gives an empty list without a failure.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return lines;
}

TEST(CipherBlocks, Sha256OfPartsHashesTheConcatenation) {
  EXPECT_EQ(hex_encode(sha256_of_parts({"abc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No separator or length goes into the hash, so where the parts are cut does not matter and an
  // empty part adds nothing.
  EXPECT_EQ(sha256_of_parts({"a", "", "bc"}), sha256_of_parts({"abc"}));
}

TEST(CipherBlocks, KeystreamIsShaBlocksXoredOntoTheData) {
  const std::string key(32, 'k');
  const std::string nonce = "nonce";
  // XOR with zero bytes leaves the keystream itself. 70 bytes take two whole 32-byte blocks and 6
  // bytes of a third.
  const std::string zeros(70, '\0');
  const std::string stream = xor_sha256_keystream(key, nonce, zeros);
  ASSERT_EQ(stream.size(), 70u);
  // The explicit length 4 is needed because a literal that starts with a zero byte would otherwise
  // give an empty string.
  EXPECT_EQ(stream.substr(0, 32), sha256_of_parts({key, nonce, std::string("\0\0\0\0", 4)}));
  // Offset 64 starts the third block, whose counter is 2, written low byte first. Only 70 - 64 = 6
  // bytes of its digest are used.
  EXPECT_EQ(stream.substr(64), sha256_of_parts({key, nonce, std::string("\2\0\0\0", 4)}).substr(0, 6));
  const std::string data = "配置 text that spans more than one block of thirty-two bytes";
  // XOR undoes itself, so the same function enciphers and deciphers as long as key and nonce are
  // the same.
  EXPECT_EQ(xor_sha256_keystream(key, nonce, xor_sha256_keystream(key, nonce, data)), data);
  EXPECT_EQ(xor_sha256_keystream(key, nonce, ""), "");
}

struct HexCase {
  std::string text;
  std::optional<std::string> bytes;  // absent: must fail
};

TEST(CipherBlocks, HexDecode) {
  // White space is dropped before digits are paired, so "0A b c" reads as 0A and BC. An odd number
  // of digits fails, and so does the "x" of a 0x prefix. Empty text is a success with no bytes,
  // which is why the expected value is optional.
  const std::vector<HexCase> cases = {
      {"0A b c", std::string("\x0a\xbc")},
      {"00ff\r\n10", std::string("\x00\xff\x10", 3)},
      {"\xE3\x80\x80" "ab", std::string("\xab")},  // U+3000 is white space
      {"", std::string()},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"0x00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = hex_decode(c.text);
    ASSERT_EQ(decoded.ok(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*decoded, *c.bytes);
    }
  }
  EXPECT_EQ(hex_encode(std::string("\x00\x0a\xbc\xff", 4)), "000abcff");
}

TEST(CipherBlocks, Base64UrlRoundTripWithoutPadding) {
  // Lengths 0 to 9 cover the three possible remainders of a three-byte group. The first byte 0xF8
  // starts with the six bits 111110, value 62, where the standard alphabet would write "+".
  for (std::size_t n = 0; n < 10; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(0xF8 + i));
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(text.find('+'), std::string::npos);
    EXPECT_EQ(text.find('/'), std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
  }
  // The bits of FB FF split into 62, 63 and 60 (the last filled up with two zero bits), which are
  // "-", "_" and "8".
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_FALSE(base64url_decode("ab+c").ok());
  // Five characters leave one over after a group of four, and its six bits cannot fill a byte.
  EXPECT_FALSE(base64url_decode("abcde").ok());
}

// The order is magic line, 16-byte nonce, 32-byte tag, then ciphertext. Hex doubles the sizes to
// 32 and 64 digits, and the two bytes of "{}" become 4.
TEST(FileCipher, LayoutOfAnEmptyObject) {
  const auto lines = lines_of(encrypt_config_text("{}"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "TOLVANE-CFG-1");
  EXPECT_EQ(lines[1].size(), 32u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(lines[i].find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(FileCipher, CiphertextLinesHold120Digits) {
  // 61 bytes give 122 digits: a full line of 120 and a second with the remaining 2, after the
  // three header lines.
  const auto lines = lines_of(encrypt_config_text(std::string(61, 'x')));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].size(), 120u);
  EXPECT_EQ(lines[4].size(), 2u);
  EXPECT_EQ(lines_of(encrypt_config_text("")).size(), 3u);
}

// Two texts enciphered with one keystream would reveal their XOR, so equal input must still get a
// new nonce. The tag and the ciphertext change with it.
TEST(FileCipher, EveryWriteHasItsOwnNonce) {
  const auto a = lines_of(encrypt_config_text("{\"a\":1}"));
  const auto b = lines_of(encrypt_config_text("{\"a\":1}"));
  EXPECT_NE(a[1], b[1]);
  EXPECT_NE(a[2], b[2]);
  EXPECT_NE(a[3], b[3]);
}

const std::string kDocument = R"({"server":{"host":"127.0.0.1","port":9000},"名":"值"})";

// The reader accepts what editors and other systems do to a text file.
TEST(FileCipher, ReaderToleratesCrlfBomAndBlankLines) {
  TempFolder dir;
  const std::string encrypted = encrypt_config_text(kDocument);
  std::string crlf;
  for (char c : encrypted) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // "plain" is the encrypted file as written. The last variant is JSON that was not encrypted,
  // which the same reader accepts. Two byte order marks in a row are skipped as well.
  const std::vector<std::pair<std::string, std::string>> variants = {
      {"plain", encrypted},
      {"crlf", crlf},
      {"bom", "\xEF\xBB\xBF\xEF\xBB\xBF" + encrypted},
      {"blank_lines", "\n \n\t\n" + encrypted},
      {"plain_json_with_bom", "\xEF\xBB\xBF" + kDocument},
  };
  for (const auto& [label, bytes] : variants) {
    SCOPED_TRACE(label);
    testing_support::write_file(dir.file(".config"), bytes);
    // A new capture for each variant keeps earlier messages out of the check that a successful
    // read logs nothing.
    LogCapture capture;
    auto doc = read_config_file(dir.file(".config"));
    ASSERT_TRUE(doc.ok()) << doc.error_message();
    EXPECT_EQ((*doc)["server"]["port"], 9000);
    EXPECT_EQ((*doc)["名"], "值");
    EXPECT_TRUE(capture.lines().empty());
  }
}

TEST(FileCipher, DamagedFilesGiveTheDecryptionWarning) {
  TempFolder dir;
  const std::string good = encrypt_config_text(kDocument);
  auto lines = lines_of(good);
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += p + "\n";
    return out;
  };
  auto flipped = lines;
  // The digit is swapped for another valid one, so the hex still decodes and the damage has to be
  // found by the tag.
  flipped[3][7] = flipped[3][7] == '0' ? '1' : '0';
  auto magic_plus = lines;
  // A first line with extra text after the magic still counts as an encrypted file: it gives the
  // warning instead of failing silently like bad JSON.
  magic_plus[0] += " x";
  auto short_nonce = lines;
  // Two digits are one byte. The line keeps an even count and still decodes, but to 15 bytes
  // instead of 16.
  short_nonce[1].pop_back();
  short_nonce[1].pop_back();
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"flipped_ciphertext_digit", join(flipped)},
      {"magic_blank_and_more", join(magic_plus)},
      {"short_nonce", join(short_nonce)},
      {"missing_tag", join({lines[0], lines[1]})},
      {"foreign_passphrase", encrypt_config_text(kDocument, derive_cipher_keys("another"))},
  };
  for (const auto& [label, bytes] : damaged) {
    SCOPED_TRACE(label);
    const std::string path = dir.file(".config");
    testing_support::write_file(path, bytes);
    LogCapture capture;
    EXPECT_FALSE(read_config_file(path).ok());
    EXPECT_EQ(capture.messages("WARNING"), std::vector<std::string>{"加密配置解密失败: " + path});
  }
}

// Without the magic line a file is read as plain JSON, and a parse failure is left to the caller
// to report. The byte FF cannot occur in UTF-8.
TEST(FileCipher, UnreadableOrInvalidPlainFilesFailQuietly) {
  TempFolder dir;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not_json", "{not json"}, {"not_utf8", "{\"a\":\"\xff\"}"}};
  for (const auto& [label, bytes] : bad) {
    SCOPED_TRACE(label);
    testing_support::write_file(dir.file("config.json"), bytes);
    LogCapture capture;
    EXPECT_FALSE(read_config_file(dir.file("config.json")).ok());
    EXPECT_TRUE(capture.lines().empty());
  }
  EXPECT_FALSE(read_config_file(dir.file("missing.json")).ok());
}

TEST(Passphrase, EnvironmentThenKeyFileThenBuiltIn) {
  TempFolder dir;
  const std::string key_file = dir.file("config.key");
  // The key file does not exist yet, so this call gets the built-in passphrase that later results
  // are compared with. An empty environment value counts as unset.
  const std::string built_in = resolve_config_passphrase(std::nullopt, key_file);
  EXPECT_EQ(built_in.size(), 32u);
  EXPECT_EQ(resolve_config_passphrase(std::string(""), key_file), built_in);
  // Only the first line of the key file is used, trimmed at both ends but with its inner blanks
  // kept. A blank key file falls back to the built-in passphrase.
  testing_support::write_file(key_file, "  my secret phrase \nsecond line\n");
  EXPECT_EQ(resolve_config_passphrase(std::nullopt, key_file), "my secret phrase");
  EXPECT_EQ(resolve_config_passphrase(std::string("from env"), key_file), "from env");
  testing_support::write_file(key_file, " \n");
  EXPECT_EQ(resolve_config_passphrase(std::nullopt, key_file), built_in);

  // Without a setting the process uses the built-in passphrase, so earlier files stay readable.
  const CipherKeys expected = derive_cipher_keys(built_in);
  // This holds only if the process running the tests has no passphrase configured.
  EXPECT_EQ(process_cipher_keys().file_key, expected.file_key);
  EXPECT_EQ(process_cipher_keys().field_mac_key, expected.field_mac_key);
  const CipherKeys other = derive_cipher_keys("my secret phrase");
  EXPECT_NE(other.file_key, expected.file_key);
  // Enciphering and tagging use separate keys, both derived from the one passphrase.
  EXPECT_NE(other.file_key, other.file_mac_key);
  EXPECT_NE(other.field_key, other.field_mac_key);
}

TEST(FieldCipher, LooksLikeFieldCipher) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {" https://api.example.com ", false}, {"HTTPS://api.example.com", true},
      {"", false}, {"  ", false}, {"abc", true}, {"http://x", false}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(looks_like_field_cipher(text), expected) << text;
  }
}

// Unlike the whole-file layout, a field token has no random part: equal addresses give equal
// tokens, which the later tests rely on when they compare tokens directly.
TEST(FieldCipher, TokensAreDeterministicAndRoundTrip) {
  const std::string address = "https://api.example.com/v1";
  const std::string token = encrypt_base_url_field(address);
  EXPECT_EQ(encrypt_base_url_field(address), token);
  // 4 nonce bytes, the enciphered address, 4 tag bytes.
  EXPECT_EQ(token.size(), base64url_encode(std::string(address.size() + 8, 'x')).size());
  // A token is returned as it is, so enciphering a document twice does not wrap it again.
  EXPECT_EQ(encrypt_base_url_field(token), token);
  EXPECT_NE(encrypt_base_url_field("https://api.example.com/v2"), token);

  auto plain = decrypt_base_url_field(token);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, address);
  auto padded = decrypt_base_url_field(token + "==");
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(*padded, address);
  auto spaced = decrypt_base_url_field(" " + token + " ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, address);

  // Addresses and the empty text pass through the decryption unchanged.
  EXPECT_EQ(*decrypt_base_url_field(address), address);
  EXPECT_EQ(*decrypt_base_url_field(""), "");
}

TEST(FieldCipher, DamagedOrForeignTokensDoNotDecrypt) {
  const std::string token = encrypt_base_url_field("https://api.example.com");
  std::string first_changed = token;
  first_changed[0] = first_changed[0] == 'A' ? 'B' : 'A';
  // The last character may carry only unused bits; the one before it is all tag.
  std::string last_changed = token;
  // The token holds 23 + 8 = 31 bytes in 42 characters, so the last but one carries the top six
  // bits of the final tag byte.
  char& tag_char = last_changed[last_changed.size() - 2];
  tag_char = tag_char == 'A' ? 'B' : 'A';
  // Eight characters decode to 6 bytes, fewer than nonce and tag need together. Enciphering empty
  // text must not hand it back unchanged, because decryption accepts empty text.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"nonce_changed", first_changed},
      {"tag_changed", last_changed},
      {"shortened", token.substr(0, 8)},
      {"not_base64", token + "!"},
      {"empty_address_token", encrypt_base_url_field("")},
      {"not_an_address", encrypt_base_url_field("ftp://x")},
      {"foreign_key", encrypt_base_url_field("https://a.example", derive_cipher_keys("x"))},
  };
  for (const auto& [label, text] : bad) {
    EXPECT_FALSE(decrypt_base_url_field(text).ok()) << label;
  }
}

TEST(FieldCipher, EncryptProviderBaseUrlsTouchesOnlyProviderAddresses) {
  const std::string token = encrypt_base_url_field("https://b.example");
  Json doc = {
      {"providers",
       {{"list", Json::array({{{"name", "a"}, {"base_url", "  https://a.example  "}},
                              {{"name", "b"}, {"base_url", token}},
                              {{"name", "c"}, {"base_url", ""}},
                              {{"name", "d"}},
                              "not an object"})}}},
      {"models", {{"routes", Json::array({{{"name", "r"}, {"base_url", "https://r.example"}}})}}}};
  // Comparing whole documents shows that only the first entry changes. Its address is trimmed
  // before it is enciphered; the existing token, the empty and absent addresses, the entry that is
  // a string and the route stay as they were.
  Json expected = doc;
  expected["providers"]["list"][0]["base_url"] = encrypt_base_url_field("https://a.example");
  encrypt_provider_base_urls(doc);
  EXPECT_EQ(doc, expected);
}

TEST(FieldCipher, StoredTokensAreKeptForUnchangedAddresses) {
  const std::string a = "https://a.example";
  const std::string b = "https://b.example";
  const std::string route = "https://r.example";
  Json stored = {
      {"providers",
       {{"list", Json::array({{{"name", "same"}, {"base_url", encrypt_base_url_field(a)}},
                              {{"name", "renamed"}, {"base_url", encrypt_base_url_field(a)}},
                              {{"name", "moved"}, {"base_url", encrypt_base_url_field(a)}},
                              {{"name", "twin"}, {"base_url", encrypt_base_url_field(b)}},
                              {{"name", "plain"}, {"base_url", a}}})}}},
      {"models", {{"routes", Json::array({{{"name", "r"}, {"base_url", "legacy-token"}},
                                          {{"name", "r2"}, {"base_url", "x"}}})}}}};
  // A stored route token that does not decrypt is skipped; here "r" keeps a real one.
  stored["models"]["routes"][0]["base_url"] = encrypt_base_url_field(route);
  const StoredCipherMap map = collect_stored_base_url_ciphers(stored);
  // Four provider tokens and both routes make six. The "x" of "r2" is collected although it does
  // not decrypt, while the plain address is left out. Keys are list path, entry name and field.
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(map.count({"/providers/list", "plain", "base_url"}), 0u);

  Json changed = {
      {"providers",
       {{"list", Json::array({{{"name", "same"}, {"base_url", a}},
                              {{"name", "new-name"}, {"base_url", a}},
                              {{"name", "moved"}, {"base_url", b}},
                              {{"name", "twin"}, {"base_url", a}},
                              {{"name", "twin"}, {"base_url", b}}})}}},
      {"models", {{"routes", Json::array({{{"name", "r"}, {"base_url", route}}})}}}};
  // A stored token is put back only if the entry of that name still has the address the token
  // decrypts to.
  keep_stored_base_url_ciphers(changed, map);
  const Json& list = changed["providers"]["list"];
  EXPECT_EQ(list[0]["base_url"], encrypt_base_url_field(a));
  EXPECT_EQ(list[1]["base_url"], a);  // renamed: plain, enciphered afresh below
  EXPECT_EQ(list[2]["base_url"], b);  // new address
  EXPECT_EQ(list[3]["base_url"], a);  // only the first "twin" is looked at
  EXPECT_EQ(list[4]["base_url"], b);
  // Routes are covered here, although encrypt_provider_base_urls leaves them alone.
  EXPECT_EQ(changed["models"]["routes"][0]["base_url"], encrypt_base_url_field(route));

  // Enciphering comes after the stored tokens are restored: it skips those and fills in only the
  // provider addresses that are still plain.
  encrypt_provider_base_urls(changed);
  EXPECT_EQ(changed["providers"]["list"][1]["base_url"], encrypt_base_url_field(a));
  EXPECT_EQ(changed["providers"]["list"][2]["base_url"], encrypt_base_url_field(b));
}

}  // namespace
}  // namespace tolvane
