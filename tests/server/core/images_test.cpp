/*
 * Tests how images attached to to-dos are accepted, served and removed. Images go up
 * Base64-encoded, either in the imagesBase64 list or in the single imageBase64 field of a to-do.
 * They come back through GET on the /api/images/ URLs the to-do returns. The tests check that the
 * format is detected from the bytes, that other input is refused with one of two messages and
 * stores nothing, and that only the owner's token reaches an image. They also check that replacing
 * a to-do's images or deleting the to-do makes the old URLs answer 404.
 */
#include "api_fixture.hpp"

namespace quvira::server::testing {
namespace {

using nlohmann::json;

class Images : public ApiTest {
  protected:
    Images() : ApiTest(quick_hashing()) {}
};

TEST_F(Images, AcceptedTypesAreServedWithTheTypeOfTheirBytes) {
    const std::string token = register_user("anna");
    // Each sample is paired with the Content-Type it must be served with, and the order of the
    // pairs is also the upload order.
    const std::pair<std::string, std::string> cases[] = {{png_bytes, "image/png"},
                                                         {jpeg_bytes, "image/jpeg"},
                                                         {gif_bytes, "image/gif"},
                                                         {webp_bytes, "image/webp"}};
    json images = json::array();
    for (const auto& [bytes, type] : cases) {
        images.push_back(base64(bytes));
    }
    json created = create(token, {{"content", "x"}, {"imagesBase64", images}});
    ASSERT_EQ(created["imageUrls"].size(), 4u);
    // imageUrl repeats the first entry of imageUrls.
    EXPECT_EQ(created["imageUrl"], created["imageUrls"][0]);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string url = created["imageUrls"][i];
        EXPECT_TRUE(url.starts_with("/api/images/")) << url;
        Answer image = get(url, token);
        ASSERT_EQ(image.status(), 200) << url;
        // The bytes come back exactly as uploaded, and the served type follows the sample's
        // format.
        EXPECT_EQ(image.response.body, cases[i].first);
        EXPECT_EQ(image.header("Content-Type"), cases[i].second);
        EXPECT_EQ(image.header("Cache-Control"), "private");
    }
}

TEST_F(Images, OtherBytesAreRefusedAtUpload) {
    const std::string token = register_user("anna");
    struct Case {
        std::string base64;
        int status;
        std::string error;
    };
    // Unrecognised formats, including an empty string, get the unsupported-format message. Text
    // that is not Base64 gets a separate message, and so does a data: URL, so such a prefix is not
    // stripped.
    const Case cases[] = {
        {base64(std::string("BM\x36\x00\x00\x00 a bitmap", 15)), 400,
         "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP"},
        {base64("<svg xmlns='http://www.w3.org/2000/svg'/>"), 400,
         "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP"},
        {base64(std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16)), 400,
         "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP"},
        {"", 400, "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP"},
        {"not base64 at all!", 400, "图片不是有效的 Base64 编码"},
        {"data:image/png;base64," + base64(png_bytes), 400, "图片不是有效的 Base64 编码"},
    };
    for (const Case& c : cases) {
        Answer answer =
            call("POST", "/api/todos", json{{"content", "x"}, {"imagesBase64", {c.base64}}}, token);
        EXPECT_EQ(answer.status(), c.status) << c.base64;
        EXPECT_EQ(answer.error(), c.error) << c.base64;
        if (!c.base64.empty()) { // an empty imageBase64 means no image
            Answer single = call("POST", "/api/todos",
                                 json{{"content", "x"}, {"imageBase64", c.base64}}, token);
            EXPECT_EQ(single.status(), c.status) << c.base64;
        }
    }
    // Twenty-one images is one over the limit of twenty. The 413 must leave neither a to-do nor an
    // image row, so the count is checked before anything is written.
    json too_many = json::array();
    for (int i = 0; i < 21; ++i) {
        too_many.push_back(base64(png_bytes));
    }
    Answer answer =
        call("POST", "/api/todos", json{{"content", "x"}, {"imagesBase64", too_many}}, token);
    EXPECT_EQ(answer.status(), 413);
    EXPECT_EQ(answer.error(), "每次最多 20 张图片");
    EXPECT_EQ(todos(token), json::array());
    EXPECT_EQ(storage.image_count(), 0u);
}

// Another account's token gets the same 404 as a missing image, so the answer does not reveal that
// the image exists. No token at all gets 401.
TEST_F(Images, OnlyTheOwnersTokenReachesAnImage) {
    const std::string anna = register_user("anna");
    const std::string bert = register_user("bert");
    json created = create(anna, {{"content", "x"}, {"imagesBase64", {base64(png_bytes)}}});
    const std::string url = created["imageUrl"];
    Answer other = get(url, bert);
    EXPECT_EQ(other.status(), 404);
    EXPECT_EQ(other.error(), "图片不存在");
    EXPECT_EQ(other.response.body.find("png-payload"), std::string::npos);
    EXPECT_EQ(raw("GET", url).status(), 401);
    EXPECT_EQ(get(url, anna).status(), 200);
}

TEST_F(Images, ANonEmptyImageListReplacesAndDeleteMakesThemUnreachable) {
    const std::string token = register_user("anna");
    json created = create(token, {{"content", "x"}, {"imageBase64", base64(png_bytes)}});
    const std::string old_url = created["imageUrl"];
    const std::string path = "/api/todos/" + created["id"].get<std::string>();

    // A non-empty list in a PATCH replaces all earlier images, so the old URL stops working and
    // the new one serves the new type.
    Answer replaced = call("PATCH", path, json{{"imagesBase64", {base64(gif_bytes)}}}, token);
    ASSERT_EQ(replaced.status(), 200);
    const std::string new_url = replaced.body["imageUrl"];
    EXPECT_NE(new_url, old_url);
    EXPECT_EQ(get(old_url, token).status(), 404);
    EXPECT_EQ(get(new_url, token).header("Content-Type"), "image/gif");

    ASSERT_EQ(raw("DELETE", path, "", token).status(), 200);
    // After DELETE the images are unreachable even though the to-do is only soft-deleted in the
    // memory storage, because find_image skips deleted to-dos.
    EXPECT_EQ(get(new_url, token).status(), 404);
}

} // namespace
} // namespace quvira::server::testing
