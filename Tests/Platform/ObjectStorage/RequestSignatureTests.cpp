#include "Platform/ObjectStorage/RequestSignature.h"

#include <gtest/gtest.h>

namespace orvina::platform::object_storage {
namespace {

// Published digests: RFC 2202 test case 2 and FIPS 180 "abc".
TEST(RequestSignatureTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(hmacSha1Hex("Jefe", "what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// The sign key of the object store's public signing example: its example secret key over the key
// time "1557989151;1557996351" gives the documented sign key.
TEST(RequestSignatureTest, SignKeyMatchesThePublishedExample) {
  EXPECT_EQ(hmacSha1Hex("BQYIM75p8x0iWVFSIgqEKwFprpRSVHlz", "1557989151;1557996351"),
            "eb2519b498b02ac213cb1f3d1a3d27a3b3c9bc5f");
}

TEST(RequestSignatureTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percentEncode("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(percentEncode("a b/c+d=é"), "a%20b%2Fc%2Bd%3D%C3%A9");
}

// The signature, spelled out step by step from its definition: sign key over the key time, the
// HTTP string of the lower-case method, path, sorted encoded parameters and headers, and the string
// to sign over its SHA-1.
TEST(RequestSignatureTest, SignatureFollowsItsDefinition) {
  const SignableRequest request{"PUT", "/uploads/a b.png", {{"versionId", "7"}},
                                {{"Host", "bucket.example"}, {"Content-Type", "image/png"}}};
  const std::string keyTime = "1700000000;1700000900";
  const std::string httpString =
      "put\n/uploads/a b.png\nversionid=7\ncontent-type=image%2Fpng&host=bucket.example\n";
  const std::string stringToSign = "sha1\n" + keyTime + "\n" + sha1Hex(httpString) + "\n";
  const std::string expected = hmacSha1Hex(hmacSha1Hex("secret", keyTime), stringToSign);
  EXPECT_EQ(signRequest("secret", keyTime, request), expected);

  const auto header = authorizationHeader("AKID1", "secret", {1700000000, 1700000900}, request);
  EXPECT_EQ(header, "q-sign-algorithm=sha1&q-ak=AKID1&q-sign-time=" + keyTime + "&q-key-time=" + keyTime +
                        "&q-header-list=content-type;host&q-url-param-list=versionid&q-signature=" + expected);
  const auto parsed = parseAuthorization(header);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->accessKeyId, "AKID1");
  EXPECT_EQ(parsed->headerList, (std::vector<std::string>{"content-type", "host"}));
  EXPECT_EQ(parsed->parameterList, (std::vector<std::string>{"versionid"}));
  EXPECT_EQ(parsed->signature, expected);
}

TEST(RequestSignatureTest, EveryCoveredPartChangesTheSignature) {
  const SignableRequest base{"PUT", "/k", {}, {{"host", "h"}}};
  const std::string keyTime = "1;2";
  const std::string original = signRequest("s", keyTime, base);
  auto otherMethod = base;
  otherMethod.method = "GET";
  auto otherPath = base;
  otherPath.path = "/k2";
  auto otherHeader = base;
  otherHeader.headers[0].second = "h2";
  for (const auto& changed : {otherMethod, otherPath, otherHeader}) EXPECT_NE(signRequest("s", keyTime, changed), original);
  EXPECT_NE(signRequest("s2", keyTime, base), original);
  EXPECT_NE(signRequest("s", "1;3", base), original);
}

TEST(RequestSignatureTest, MalformedAuthorizationIsRefused) {
  for (const char* value : {"", "q-ak=x", "q-sign-algorithm=sha1&q-ak=a&q-sign-time=1;2&q-key-time=1;2&q-header-list=&"
                                          "q-url-param-list=&q-signature=s&q-ak=b",
                            "q-sign-algorithm=sha1&q-ak=a&q-sign-time=1;2&q-key-time=1;2&q-header-list=&"
                            "q-url-param-list=&q-signature"}) {
    EXPECT_FALSE(parseAuthorization(value)) << value;
  }
}

}  // namespace
}  // namespace orvina::platform::object_storage
