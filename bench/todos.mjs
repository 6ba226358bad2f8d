// A deterministic account of many to-dos, shaped like a real list: most open, some done, times
// from three days ago to ten days ahead or none, half of them at the office.
const CONTENTS = [
  "交季度报告",
  "买牛奶",
  "预约体检",
  "回复客户邮件",
  "整理照片",
  "给妈妈打电话",
  "修自行车",
  "准备周会材料",
  "续签合同",
  "读完第三章",
  "Review pull request",
  "Book flights to Chengdu",
];
const OTHER_PLACES = ["家里", "超市", null];
const HOUR = 60 * 60 * 1000;

// The body the page sends for a new to-do (wrk's writes.lua sends the same).
export const WRITE_BODY = {
  content: "",
  timeMillis: null,
  timeText: null,
  location: null,
  importance: "medium",
  necessity: "should",
  note: null,
  imageBase64: null,
  imagesBase64: [],
};

/** The query that keeps exactly the to-dos at the office: typed in the search benchmark. */
export const SEARCH_QUERY = "办";

export function makeTodos(count, now = Date.now()) {
  const todos = [];
  for (let i = 0; i < count; i++) {
    const timed = i % 5 !== 4;
    todos.push({
      content: `${CONTENTS[i % CONTENTS.length]} #${i + 1}`,
      timeMillis: timed ? now + ((i * 7919) % (13 * 24)) * HOUR - 3 * 24 * HOUR : null,
      timeText: timed ? null : i % 2 ? "下周" : "月底前",
      location: i % 2 === 0 ? "办公室" : OTHER_PLACES[i % 3],
      importance: ["high", "medium", "low"][i % 3],
      necessity: ["must", "should", "optional", "should"][i % 4],
      note: i % 5 === 0 ? "记得带上资料" : null,
      completedAt: i % 10 === 9 ? now - 2 * HOUR : null,
      sourceText: i % 3 === 0 ? `今天要${CONTENTS[i % CONTENTS.length]}` : null,
      imageUrls: [],
    });
  }
  return todos;
}

/** How many of `todos` the list shows under "待办", with and without `query` typed. */
export function expectedCounts(todos, query = SEARCH_QUERY) {
  const open = todos.filter((todo) => !todo.completedAt);
  const text = (todo) =>
    [todo.content, todo.location, todo.note, todo.timeText]
      .map((part) => part ?? "")
      .join(" ")
      .toLowerCase();
  return { open: open.length, matching: open.filter((todo) => text(todo).includes(query)).length };
}
