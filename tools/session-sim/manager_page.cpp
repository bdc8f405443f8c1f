/*
 * Holds a whole browser client in one string: markup, styles and a script that calls the
 * /shutdown/manager endpoints by relative path, so the calls go to whichever origin served the
 * page. A successful join yields a manager token, which the script keeps in a variable and in
 * sessionStorage and sends with later state, request and leave calls. While it holds a token, a
 * timer polls the state every two seconds and fills the panel; dropping the token stops the timer
 * and brings the join form back. A reload in the same tab resumes with the stored token.
 */
#include "manager_page.h"

namespace vantrel::sim {

// In the script, call() turns a failed fetch into status 0 and an unreadable body into an empty
// object, so its callers test the result instead of catching exceptions. refresh() relies on this:
// 401 or 404 drops the token and returns to the form, while status 0 or a 503 only puts the detail
// in the connection field, and the next tick tries again. connected() clears the old timer before
// setting one, otherwise a second join could leave two polls running. Leaving drops the local
// token even when the service did not answer.
const std::string& manager_page_html() {
    // Every value from the service goes in through textContent, never as HTML:
    // names are typed by strangers.
    static const std::string page = R"HTML(<!doctype html>
<html lang="ko">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>원격 종료 매니저</title>
<style>
  body { font-family: sans-serif; max-width: 440px; margin: 40px auto; padding: 0 16px; color: #222; }
  h1 { font-size: 20px; }
  label { display: block; margin: 12px 0 4px; }
  input { width: 100%; box-sizing: border-box; padding: 8px; font-size: 16px; }
  #code { text-transform: uppercase; letter-spacing: 4px; }
  button { margin-top: 16px; padding: 10px 16px; font-size: 16px; cursor: pointer; }
  #request { background: #c0392b; color: #fff; border: 0; border-radius: 4px; }
  dl { display: grid; grid-template-columns: auto 1fr; gap: 6px 16px; }
  dt { color: #666; }
  dd { margin: 0; }
  .msg { min-height: 1.4em; margin-top: 12px; }
  .error { color: #c0392b; }
  .ok { color: #1e7e34; }
  [hidden] { display: none; }
</style>
</head>
<body>
<h1>원격 종료 매니저</h1>

<form id="join">
  <label for="code">매니저 코드</label>
  <input id="code" maxlength="6" autocomplete="off" required>
  <label for="name">매니저 이름</label>
  <input id="name" maxlength="40" autocomplete="off">
  <button type="submit">연결</button>
  <p id="join-msg" class="msg error"></p>
</form>

<section id="panel" hidden>
  <dl>
    <dt>스트리머</dt><dd id="streamer"></dd>
    <dt>연결 상태</dt><dd id="conn"></dd>
    <dt>종료 허용</dt><dd id="allow"></dd>
    <dt>종료 지연</dt><dd id="delay"></dd>
    <dt>마지막 요청</dt><dd id="last">없음</dd>
  </dl>
  <button id="request" type="button">종료 요청</button>
  <button id="leave" type="button">연결 끊기</button>
  <p id="msg" class="msg"></p>
</section>

<script>
"use strict";
const $ = id => document.getElementById(id);
let token = sessionStorage.getItem("manager_token") || "";
let timer = null;

async function call(method, path, body) {
  const options = { method, headers: { "Content-Type": "application/json" } };
  if (body) options.body = JSON.stringify(body);
  let res;
  try {
    res = await fetch(path, options);
  } catch (e) {
    return { ok: false, status: 0, data: {}, detail: "서버에 연결할 수 없습니다." };
  }
  let data = {};
  try { data = await res.json(); } catch (e) { /* detail falls back to the status */ }
  return { ok: res.ok, status: res.status, data, detail: data.detail || "HTTP " + res.status };
}

function showPanel(connected) {
  $("join").hidden = connected;
  $("panel").hidden = !connected;
}

function disconnected(text) {
  token = "";
  sessionStorage.removeItem("manager_token");
  clearInterval(timer);
  timer = null;
  showPanel(false);
  $("join-msg").textContent = text || "";
}

function requestText(r) {
  const states = { pending: "처리 대기 중", executed: "실행됨" };
  return r.request_id + " · " + (states[r.state] || r.state) + " · " + r.shutdown_delay_sec + "초";
}

async function refresh() {
  if (!token) return;
  const r = await call("GET", "/shutdown/manager/state?manager_token=" + encodeURIComponent(token));
  if (r.status === 401 || r.status === 404) return disconnected(r.detail);
  if (!r.ok) { $("conn").textContent = r.detail; return; }
  const s = r.data;
  $("streamer").textContent = s.streamer_name || "(이름 없음)";
  $("conn").textContent = "연결됨 (" + (s.manager_name || "manager") + ")";
  $("allow").textContent = s.allow_shutdown ? "켜짐" : "꺼짐";
  $("delay").textContent = s.shutdown_delay_sec + "초";
  $("last").textContent = s.last_request ? requestText(s.last_request) : "없음";
}

function connected(newToken) {
  token = newToken;
  sessionStorage.setItem("manager_token", token);
  showPanel(true);
  $("msg").textContent = "";
  clearInterval(timer);
  timer = setInterval(refresh, 2000);
  refresh();
}

$("join").addEventListener("submit", async event => {
  event.preventDefault();
  const r = await call("POST", "/shutdown/manager/join",
                       { manager_code: $("code").value, manager_name: $("name").value });
  if (!r.ok) { $("join-msg").textContent = r.detail; return; }
  $("join-msg").textContent = "";
  connected(r.data.manager_token);
});

$("request").addEventListener("click", async () => {
  const r = await call("POST", "/shutdown/manager/request", { manager_token: token });
  if (r.status === 401) return disconnected(r.detail);
  const msg = $("msg");
  msg.className = "msg " + (r.ok ? "ok" : "error");
  msg.textContent = r.ok ? "종료 요청을 보냈습니다 (" + r.data.request_id + ")." : r.detail;
  refresh();
});

$("leave").addEventListener("click", async () => {
  await call("POST", "/shutdown/manager/leave", { manager_token: token });
  disconnected("연결을 끊었습니다.");
});

if (token) connected(token); else showPanel(false);
</script>
</body>
</html>
)HTML";
    // The string is built on the first call, once even if several threads arrive together, and
    // later calls return the same object without copying it. The reference stays valid until
    // static objects are destroyed at exit. Quotes and backslashes in the raw literal need no
    // escaping, but a closing parenthesis followed directly by HTML and a double quote would end
    // it early.
    return page;
}

}  // namespace vantrel::sim
