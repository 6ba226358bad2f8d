/*
 * Plain constants, passed unchanged as error texts, for example Refusal{400, messages::not_json}
 * in parse_object.
 */
#pragma once

// Every text a user can see in an error answer. Each 401 text contains "登录": the page takes
// a failed list load with that word as a lost sign-in.
namespace quvira::server::messages {

// parse_object also uses this text for bodies that nest too deeply, so the two cases look the same
// to the user.
inline constexpr const char* not_json = "请求内容不是有效的 JSON";
inline constexpr const char* not_utf8 = "请求内容不是有效的 UTF-8 文本";
inline constexpr const char* not_object = "请求内容必须是 JSON 对象";
inline constexpr const char* too_large = "请求内容过大";
inline constexpr const char* no_route = "接口不存在";
inline constexpr const char* wrong_method = "不支持该请求方法";
inline constexpr const char* storage_failed = "服务端存储出错，请稍后再试";
inline constexpr const char* health_failed = "数据库无法连接";

// update_me answers with this when the caller's account can no longer be found, either on reading
// it or on writing it.
inline constexpr const char* session_lost = "登录已失效，请重新登录";
inline constexpr const char* sign_in_failed = "用户名或密码错误，请重新登录";
// The waiting time is written into the text as a literal, so it has to be changed along with the
// throttling period.
inline constexpr const char* throttled = "登录失败次数过多，请 15 分钟后再试";
inline constexpr const char* name_taken = "用户名已被注册";
// Matches parse_user_name: 2 to 24 code points, counted after NFC.
inline constexpr const char* bad_name = "用户名需要 2 到 24 个字符，只能包含字母、数字和 _ . -";
inline constexpr const char* short_password = "密码至少 6 位";
inline constexpr const char* wrong_current_password = "当前密码不正确，登录密码未更改";
// Matches max_display_name_length in profile.cpp, counted in code points after trimming.
inline constexpr const char* long_display_name = "显示名不能超过 40 个字符";
// One text serves all three model settings in read_ai, each measured in bytes after trimming.
inline constexpr const char* long_ai_field = "模型设置过长";
// Matches the prefix test in read_ai; an empty address is not refused.
inline constexpr const char* bad_base_url = "模型接口地址必须以 http:// 或 https:// 开头";

inline constexpr const char* todo_not_found = "待办不存在";
inline constexpr const char* empty_content = "内容不能为空";
inline constexpr const char* long_content = "内容不能超过 2000 个字符";
inline constexpr const char* long_text_field =
    "时间原文、地点不能超过 200 个字符，备注不能超过 2000 个字符";
inline constexpr const char* bad_importance = "重要程度只能是 high、medium 或 low";
inline constexpr const char* bad_necessity = "必要程度只能是 must、should 或 optional";
inline constexpr const char* bad_instant = "时间必须是有效的毫秒数或 null";

inline constexpr const char* image_not_found = "图片不存在";
inline constexpr const char* bad_image_type = "不支持的图片格式，仅支持 PNG、JPEG、GIF 和 WebP";
inline constexpr const char* bad_base64 = "图片不是有效的 Base64 编码";
inline constexpr const char* image_too_large = "单张图片不能超过 10 MB";
inline constexpr const char* too_many_images = "每次最多 20 张图片";

inline constexpr const char* empty_ingest = "请提供要记下的文字或图片";
inline constexpr const char* long_ingest_text = "文字过长，请分几次记下";

} // namespace quvira::server::messages
