# SPDX-License-Identifier: Apache-2.0
"""The manager's page through the states where a manager could be misled or stuck: what stays
after a refusal or a lost send, what an outage does to the facts, the words for a scheduled shutdown,
leaving with a request on its way, two windows, a login that outlives the browser, 200 % text
on a narrow phone, what a screen reader hears, the focus ring's contrast and what a reload
costs. Driven by manager_page_test.py; each group gets a fresh session and reports on its own.
"""
import json
import re
import threading
import time
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import manager_page_test as base
from manager_page_test import Failure, Page, Streamer, http, start_browser

ONLINE = '방송 프로그램 연결됨'
ALLOW_ON = '종료 허용: 켜짐'
ALLOW_OFF = '종료 허용: 꺼짐 — 지금은 요청할 수 없습니다'
NOT_NOW = '지금은 요청할 수 없습니다'
LEFT_ELSEWHERE = '이 기기의 다른 창에서 세션을 나갔습니다'

# The page's own fetch, seen from the test: while window.__holdSession is set, a session poll
# is answered with the last real answer, as when a change happens between two polls; the
# page's next shutdown request ends the hold, as the next real poll would.
HOLD_SESSION = '''(() => {
  const real = window.fetch.bind(window);
  let last = null;
  window.__sessionPolls = 0;
  window.fetch = async (input, init) => {
    if (String(input).endsWith('/api/manager/shutdown')) window.__holdSession = false;
    if (!String(input).endsWith('/api/manager/session')) return real(input, init);
    window.__sessionPolls += 1;
    if (window.__holdSession && last) {
      return new Response(last.body, { status: last.status, headers: { 'Content-Type': 'application/json' } });
    }
    const response = await real(input, init);
    last = { body: await response.clone().text(), status: response.status };
    return response;
  };
})();'''

# Each write to the screen reader's region, in order.
RECORD_ANNOUNCEMENTS = '''
window.__said = [];
const region = document.getElementById('announce');
if (region) new MutationObserver(() => { if (region.textContent) window.__said.push(region.textContent); })
  .observe(region, { childList: true, characterData: true, subtree: true });
return !!region;'''

# Words (and times) that the browser broke across two lines, in the shown views.
BROKEN_WORDS = '''
const broken = [];
const roots = [...document.querySelectorAll('.view')].filter((v) => !v.hidden);
for (const root of roots) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.parentElement || !node.parentElement.checkVisibility() || node.parentElement.closest('details:not([open])')) continue;
    const re = /[^\\s]+/g;
    let match;
    while ((match = re.exec(node.data))) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
      if (tops.size > 1) broken.push(match[0]);
    }
  }
  for (const time of root.querySelectorAll('.time')) {
    if (time.checkVisibility() && time.getClientRects().length > 1) broken.push(time.textContent);
  }
}
return broken;'''

# For each element given: its focus ring's colour and the colour of what lies around it.
RING_CONTRAST = '''
const parse = (c) => { const m = c.match(/rgba?\\(([^)]+)\\)/); if (!m) return null;
  const p = m[1].split(/[ ,\\/]+/).filter(Boolean).map(Number); return { rgb: p.slice(0, 3), a: p.length > 3 ? p[3] : 1 }; };
const lum = (rgb) => { const [r, g, b] = rgb.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
const behind = (el) => { for (let e = el; e; e = e.parentElement) { const c = parse(getComputedStyle(e).backgroundColor);
  if (c && c.a > 0.5) return c.rgb; } return [255, 255, 255]; };
const el = arguments[0];
const style = getComputedStyle(el);
const what = arguments[1];
if (what === 'ring') {
  if (style.outlineStyle === 'none' || parseFloat(style.outlineWidth) < 2) return { id: el.id, ratio: 0, note: 'no ring' };
  return { id: el.id, ratio: ratio(parse(style.outlineColor).rgb, behind(el.parentElement)) };
}
return { id: el.id, ratio: Math.min(ratio(parse(style.borderTopColor).rgb, behind(el.parentElement)),
                                    ratio(parse(style.borderTopColor).rgb, behind(el))) };'''


class Client(threading.Thread):
    """The streamer's client polling its status every second while it runs, as the real one
    does every 3 s: what keeps it "online" and carries a request to it."""

    def __init__(self, streamer):
        super().__init__(daemon=True)
        self.streamer = streamer
        self.stopped = threading.Event()
        self.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.streamer.status()
            except (Failure, OSError):
                pass
            self.stopped.wait(1)  # the client's pace, not a wait for anything

    def stop(self):
        self.stopped.set()
        if self is not threading.current_thread() and self.is_alive():
            self.join(15)


def delay(streamer, seconds):
    streamer._post('/shutdown/session/delay', {'streamer_token': streamer.token, 'shutdown_delay_sec': seconds})


def disabled(page, element_id):
    element = page.el(element_id)
    return element.get_attribute('aria-disabled') == 'true' or not element.is_enabled()


def reason(page):
    return page.text('request-reason') if page.shown('request-reason') else ''


def join(page, driver, streamer, name='김매니저'):
    driver.get(page.base + '/')
    page.wait_view('join')
    page.el('code').send_keys(streamer.code)
    name_field = page.el('name')
    name_field.clear()
    name_field.send_keys(name)
    page.el('join-button').click()
    page.wait_view('session')


def block(driver, *patterns):
    driver.execute_cdp_cmd('Network.enable', {})
    driver.execute_cdp_cmd('Network.setBlockedURLs', {'urls': list(patterns)})


def send_request(page):
    page.wait(lambda: not disabled(page, 'request-button'), 'the request button usable')
    page.el('request-button').click()
    page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
    page.el('confirm-send').click()


def polls(driver):
    return driver.execute_script('return window.__sessionPolls || 0')


def wait_polls(page, driver, count, what):
    """Until the page has made `count` more session polls: time passing, measured by the page."""
    start = polls(driver)
    page.wait(lambda: polls(driver) >= start + count, what, timeout=5 + 3 * count)


# ---- Groups

def refusal_and_outage(service, profile):
    """A refusal is said while it is true; a send lost in an outage is settled once the service
    answers; during an outage the facts are marked old, with their time, and nothing can be sent."""
    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)
    client = Client(streamer)
    driver = start_browser(profile)
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': HOLD_SESSION})
    page = Page(driver, service.base)
    try:
        join(page, driver, streamer)
        page.wait_text('online-text', ONLINE)

        # An outage: the facts keep their values but say since when, and the button says why it rests.
        block(driver, '*/api/manager/session')
        page.wait(lambda: page.shown('connection'), 'the connection notice')
        page.wait(lambda: page.shown('facts-note') and re.search(r'\d+:\d\d:\d\d', page.text('facts-note')),
                  'the facts marked as last known, with their time')
        page.wait(lambda: disabled(page, 'request-button') and '연결' in reason(page),
                  'the request button resting, for want of the service')
        block(driver)
        page.wait(lambda: not page.shown('connection') and not page.shown('facts-note'), 'the outage over')
        page.wait(lambda: not disabled(page, 'request-button'), 'the request button usable again')

        # A send that never reached the service: once the service answers again it says so.
        block(driver, '*/api/manager/shutdown')
        send_request(page)
        page.wait(lambda: '전달되지 않았습니다' in page.text('progress-text'), 'the send found lost')
        block(driver)
        if '확인하는 중' in page.text('progress-text'):
            raise Failure(f'the page still checks a settled send: "{page.text("progress-text")}"')
        page.wait(lambda: not disabled(page, 'request-button'), 'the request button usable after a lost send')

        # Allow off between the confirmation and the send: refused, and said so only while it holds.
        driver.execute_script('window.__holdSession = true')
        streamer.toggle(False)
        page.el('request-button').click()

        page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
        page.el('confirm-send').click()
        page.wait(lambda: 'state-refused' in page.el('progress').get_attribute('class'), 'the refusal')
        page.wait_text('allow-text', ALLOW_OFF)
        streamer.toggle(True)
        page.wait_text('allow-text', ALLOW_ON)
        page.wait(lambda: NOT_NOW not in page.text('progress-text'),
                  f'the refusal gone once asking works (the status read "{page.text("progress-text")}")')
        page.wait(lambda: not disabled(page, 'request-button'), 'the request button usable')

        # Opening the question leaves the status as it was, and the live region holds no question.
        before = page.text('progress-text')
        page.el('request-button').click()
        page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
        after = page.text('progress-text')
        if after != before:
            raise Failure(f'opening the confirmation changed the status from "{before}" to "{after}"')
        page.el('confirm-cancel').click()
    finally:
        client.stop()
        driver.quit()


def scheduled_shutdown(service, profile):
    """Executed is said as what it is: the program scheduled the shutdown for a time; after that
    time, with the program gone, the button rests and says why."""
    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)
    delay(streamer, 4)
    client = Client(streamer)
    driver = start_browser(profile)
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': HOLD_SESSION})
    page = Page(driver, service.base)
    try:
        join(page, driver, streamer)
        page.wait_text('online-text', ONLINE)
        send_request(page)
        page.wait(lambda: 'state-delivered' in page.el('progress').get_attribute('class'), 'the delivered state')
        request_id = streamer.status()['shutdown_request_id']
        streamer.consume(request_id)
        page.wait(lambda: re.fullmatch(r'\d+초 후 종료', page.text('countdown')), 'the countdown')
        said = page.text('progress-text')
        if '실행되었습니다' in said or '예약' not in said or not re.search(r'\d+:\d\d:\d\d', said):
            raise Failure(f'a scheduled shutdown reads "{said}": want the scheduled time, not "executed"')
        client.stop()
        page.wait(lambda: page.text('countdown').startswith('종료 시각이 지났습니다'), 'the scheduled time passed')
        page.wait(lambda: page.text('online-text') != ONLINE, 'the program gone', timeout=20)
        page.wait(lambda: disabled(page, 'request-button') and reason(page), 'the button resting with a reason')
        return page, driver, streamer
    except BaseException:
        client.stop()
        driver.quit()
        raise


def narrow_and_large(page, driver):
    """200 % text on a 320 px phone: the code whole in its field, no word or time broken, and
    the outage notice covering nothing."""
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 320, 'height': 640, 'deviceScaleFactor': 1, 'mobile': True})
    driver.execute_script("document.documentElement.style.fontSize = '200%'")
    broken = driver.execute_script(BROKEN_WORDS)
    if broken:
        raise Failure(f'at 200 % text and 320 px these break inside: {broken}')
    width = driver.execute_script('return document.documentElement.scrollWidth')
    if width > 320:
        # The innermost elements that reach past the screen: what to mend.
        wide = driver.execute_script('''
            return [...document.querySelectorAll('body *')]
                .filter(e => e.getBoundingClientRect().right > 320 && e.offsetParent !== null &&
                             ![...e.children].some(c => c.getBoundingClientRect().right > 320))
                .map(e => `${e.id || e.className || e.tagName} (${Math.round(e.getBoundingClientRect().right)} px): ` +
                          e.textContent.trim().slice(0, 60));''')
        raise Failure(f'at 200 % text the page is {width} px wide in 320 px: {wide}')

    block(driver, '*/api/manager/session')
    page.wait(lambda: page.shown('connection'), 'the connection notice')
    covered = driver.execute_script('''
        const button = document.getElementById('request-button');
        window.scrollTo(0, button.getBoundingClientRect().top + window.scrollY);
        const r = button.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + 4);
        return hit && !button.contains(hit) ? (hit.id || hit.className) : '';''')
    if covered:
        raise Failure(f'scrolled to the request button, "{covered}" covers it')
    block(driver)

    # The join form: an 11-character code fits its field.
    page.el('leave-button').click()
    page.wait_view('join')
    page.el('code').send_keys('ABCDE-FGHJK')
    hidden = driver.execute_script(
        'const e = document.getElementById("code"); return e.scrollWidth - e.clientWidth;')
    if hidden > 0:
        raise Failure(f'an 11-character code overflows its field by {hidden} px at 200 % text')
    broken = driver.execute_script(BROKEN_WORDS)
    if broken:
        raise Failure(f'the join view at 200 % text breaks inside: {broken}')


def leave_and_two_windows(service, profile):
    """Leaving with a request on its way asks first and withdraws it; another window of the
    same browser says that this browser left, not that a new code was issued."""
    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)
    driver = start_browser(profile)
    page = Page(driver, service.base)
    try:
        join(page, driver, streamer)
        first = driver.current_window_handle
        driver.switch_to.new_window('tab')
        driver.get(service.base + '/')
        page.wait_view('session')
        second = driver.current_window_handle
        driver.switch_to.window(first)

        send_request(page)
        page.wait(lambda: 'state-sent' in page.el('progress').get_attribute('class'), 'the request sent')
        page.el('leave-button').click()
        page.wait(lambda: page.shown('leave-confirm'), 'a question before leaving with a request on its way')
        question = page.text('leave-question')
        if '취소' not in question:
            raise Failure(f'the question before leaving does not say what becomes of the request: "{question}"')
        if not streamer.status().get('shutdown_requested'):
            raise Failure('asking withdrew the request')
        page.el('leave-stay').click()
        page.wait(lambda: page.shown('leave-button') and not page.shown('leave-confirm'), 'staying')
        page.el('leave-button').click()
        page.wait(lambda: page.shown('leave-go'), 'the question again')
        page.el('leave-go').click()
        page.wait_view('join')
        status = streamer.status()
        if status.get('shutdown_requested') or status.get('manager_connected'):
            raise Failure(f'after leaving the client still gets the request or sees the manager: {status}')

        driver.switch_to.window(second)
        page.wait(lambda: page.shown('join-view') and LEFT_ELSEWHERE in page.text('join-alert'),
                  'the other window saying this browser left')
    finally:
        driver.quit()


def login_outlives_browser(service, profile):
    """The login is a cookie with a lifetime: a browser closed and opened again is still in."""
    streamer = Streamer(service, '하늘토끼', 20)
    driver = start_browser(profile)
    page = Page(driver, service.base)
    try:
        join(page, driver, streamer)
        cookie = next((c for c in driver.get_cookies() if c['name'] == 'vantrel_manager'), None)
        if cookie is None or 'expiry' not in cookie:
            raise Failure(f'the login cookie ends with the browser: {cookie and {k: v for k, v in cookie.items() if k != "value"}}')
        days = (cookie['expiry'] - time.time()) / 86400
        if not 7 <= days <= 31:
            raise Failure(f'the login cookie lasts {days:.1f} days')
    finally:
        driver.quit()
    driver = start_browser(profile)
    page = Page(driver, service.base)
    try:
        driver.get(service.base + '/')
        page.wait_view('session')
        page.wait_text('streamer-name', '하늘토끼')
        page.el('leave-button').click()
        page.wait_view('join')
    finally:
        driver.quit()


def ax_node(driver, element_id):
    document = driver.execute_cdp_cmd('DOM.getDocument', {'depth': 0})
    node = driver.execute_cdp_cmd('DOM.querySelector', {'nodeId': document['root']['nodeId'],
                                                        'selector': f'#{element_id}'})
    tree = driver.execute_cdp_cmd('Accessibility.getPartialAXTree', {'nodeId': node['nodeId'],
                                                                     'fetchRelatives': False})
    ax = tree['nodes'][0]
    return (ax.get('name') or {}).get('value', ''), (ax.get('description') or {}).get('value', '')


def screen_reader(service, profile):
    """Changes of the streamer's settings are said once each; a resting button is reached by Tab
    with its reason; the install section is named by its words alone."""
    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)
    client = Client(streamer)
    driver = start_browser(profile)
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': HOLD_SESSION})
    page = Page(driver, service.base)
    try:
        driver.get(service.base + '/')
        page.wait_view('join')
        name, _ = ax_node(driver, 'install-summary')
        if name != '스트리머 프로그램 설치':
            raise Failure(f'the install section is named "{name}"')
        join(page, driver, streamer)
        page.wait_text('online-text', ONLINE)
        if not driver.execute_script(RECORD_ANNOUNCEMENTS):
            raise Failure('the page has no region that announces the streamer\'s changes')

        streamer.toggle(False)
        delay(streamer, 30)
        page.wait_text('allow-text', ALLOW_OFF)
        page.wait_text('delay-text', '종료 지연: 30초')
        client.stop()
        page.wait(lambda: page.text('online-text') != ONLINE, 'the program gone', timeout=20)
        wait_polls(page, driver, 3, 'three more polls')
        said = driver.execute_script('return window.__said')
        for words in ('종료 허용을 껐습니다', '30초', '연결이 끊겼습니다'):
            count = sum(words in line for line in said)
            if count != 1:
                raise Failure(f'"{words}" was announced {count} times: {said}')

        page.wait(lambda: disabled(page, 'request-button'), 'the request button resting')
        driver.execute_script('document.getElementById("session-heading").focus()')
        for _ in range(12):
            if page.active_id() == 'request-button':
                break
            page.keys(Keys.TAB)
        if page.active_id() != 'request-button':
            raise Failure('Tab does not reach the resting request button')
        _, description = ax_node(driver, 'request-button')
        if not description or description != reason(page):
            raise Failure(f'the resting button is described as "{description}", its reason is "{reason(page)}"')
    finally:
        client.stop()
        driver.quit()


def ring_contrast(service, profile):
    """The focus ring and the input borders at 3:1 or more against what they sit on, light and
    dark, also on the red of a refusal."""
    streamer = Streamer(service, '하늘토끼', 20)
    driver = start_browser(profile)
    driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': HOLD_SESSION})
    page = Page(driver, service.base)
    low = []
    try:
        for dark in (False, True):
            driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': [
                {'name': 'prefers-color-scheme', 'value': 'dark' if dark else 'light'}]})
            mode = 'dark' if dark else 'light'
            driver.get(service.base + '/')
            page.wait_view('join')
            for field in ('code', 'name'):
                result = driver.execute_script(RING_CONTRAST, page.el(field), 'border')
                if result['ratio'] < 3:
                    low.append(f'{mode} #{field} border {result["ratio"]:.2f}')
            seen = set()
            # Every stop of the keyboard's path through the join view.
            driver.execute_script('document.activeElement && document.activeElement.blur()')
            for _ in range(8):
                page.keys(Keys.TAB)
                element = driver.switch_to.active_element
                if element.tag_name in ('body', 'html'):
                    continue
                result = driver.execute_script(RING_CONTRAST, element, 'ring')
                if result['id'] in seen:
                    continue
                seen.add(result['id'])
                if result['ratio'] < 3:
                    low.append(f'{mode} #{result["id"]} ring {result["ratio"]:.2f}')
        # A refusal paints its card red; the status heading takes the focus there.
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia', {'features': [
            {'name': 'prefers-color-scheme', 'value': 'light'}]})
        join(page, driver, streamer)
        streamer.toggle(True)
        page.wait_text('allow-text', ALLOW_ON)
        driver.execute_script('window.__holdSession = true')
        streamer.toggle(False)
        # The keyboard is in use: a focus the page moves then shows its ring.
        driver.execute_script('document.getElementById("session-heading").focus()')
        for _ in range(12):
            if page.active_id() == 'request-button':
                break
            page.keys(Keys.TAB)
        page.keys(Keys.ENTER)
        page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
        page.keys(Keys.TAB, Keys.ENTER)  # from the question to "요청 보내기"
        page.wait(lambda: 'state-refused' in page.el('progress').get_attribute('class'), 'the refusal')
        page.wait(lambda: page.active_id() == 'progress-heading', 'the focus on the status')
        result = driver.execute_script(RING_CONTRAST, page.el('progress-heading'), 'ring')
        if result['ratio'] < 3:
            low.append(f'light #progress-heading ring on a refusal {result["ratio"]:.2f}')
    finally:
        driver.quit()
    if low:
        raise Failure('below 3:1: ' + ', '.join(low))


def reload_weight(service, profile):
    """A reload moves a few hundred bytes: compressed once, revalidated after; the page can be
    added to a phone's home screen."""
    driver = start_browser(profile)
    page = Page(driver, service.base)
    entries = '''return performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
        .filter((e) => !e.name.includes('/api/')).map((e) => [e.name.split('/').pop() || '/', e.transferSize,
        e.encodedBodySize, e.decodedBodySize]);'''
    try:
        driver.get(service.base + '/')
        page.wait_view('join')
        first = driver.execute_script(entries)
        script = next((e for e in first if e[0] == 'app.js'), None)
        if not script or script[2] * 2 > script[3]:
            raise Failure(f'app.js came uncompressed: {script}')
        driver.refresh()
        page.wait_view('join')
        again = driver.execute_script(entries)
        total = sum(e[1] for e in again)
        if total > 3000:
            raise Failure(f'a reload moved {total} bytes: {again}')

        manifest = driver.execute_async_script('''
            const done = arguments[arguments.length - 1];
            const link = document.querySelector('link[rel="manifest"]');
            if (!link) return done(null);
            fetch(link.href).then((r) => r.json()).then(async (m) => {
              const sizes = [];
              for (const icon of m.icons || []) {
                const image = new Image();
                image.src = new URL(icon.src, link.href).href;
                try { await image.decode(); sizes.push([icon.sizes, image.naturalWidth]); } catch (_) { sizes.push([icon.sizes, 0]); }
              }
              done({ name: m.short_name, start: m.start_url, display: m.display, sizes });
            }, () => done(null));''')
        if not manifest or manifest['display'] != 'standalone' or not manifest['start']:
            raise Failure(f'no usable web app manifest: {manifest}')
        widths = {size: width for size, width in manifest['sizes']}
        if widths.get('192x192') != 192 or widths.get('512x512') != 512:
            raise Failure(f'the manifest\'s icons do not load at their sizes: {manifest["sizes"]}')
    finally:
        driver.quit()


def run_all(binary, profile):
    """Each group on a service of its own; every group runs, and all failures are reported."""
    groups = [
        ('a login that outlives the browser', login_outlives_browser),
        ('leaving with a request on its way; a second window', leave_and_two_windows),
        ('a refusal, a lost send and an outage, said while true', refusal_and_outage),
        ('a scheduled shutdown in honest words; 200 % text at 320 px', None),
        ('what a screen reader hears and reaches', screen_reader),
        ('the focus ring and input borders at 3:1', ring_contrast),
        ('a reload costs a few hundred bytes; a manifest and icons', reload_weight),
    ]
    failures = []
    for title, group in groups:
        service = base.Service(binary)
        try:
            if group is None:
                page, driver, _ = scheduled_shutdown(service, profile)
                try:
                    narrow_and_large(page, driver)
                finally:
                    driver.quit()
            else:
                group(service, profile)
            print(f'ok - {title}', flush=True)
        except Failure as failure:
            failures.append(f'{title}: {failure}')
            print(f'not ok - {title}: {failure}', flush=True)
        except base.WebDriverException as error:
            failures.append(f'{title}: the browser: {error.msg}')
            print(f'not ok - {title}: the browser: {error.msg}', flush=True)
        finally:
            service.stop()
    if failures:
        raise Failure(f'{len(failures)} group(s) failed:\n' + '\n'.join(failures))
