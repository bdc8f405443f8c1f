#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The manager's page in a real headless Chromium against the real service binary.

    python3 server/tests/browser/manager_page_test.py --service build/vantrel-session-service

Starts the service on a free loopback port with a fresh data folder, plays the
streamer's desktop client with plain HTTP calls, and drives the page at a phone's
size (360 x 740). Prints one line per step that passed; exits 1 with the reason
on the first failure.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

SYSTEM_PYTHON = '/usr/bin/python3'

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException, WebDriverException
    from selenium.webdriver.chrome.service import Service as ChromeService
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    # Debian's python3-selenium lives beside the system interpreter; another python3
    # earlier on PATH (pyenv, a venv) does not see it.
    if os.path.exists(SYSTEM_PYTHON) and os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    sys.exit('manager_page_test: selenium is missing (apt-get install python3-selenium chromium-driver)')

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
WIDTH, HEIGHT = 360, 740

EXPECTED_CSP = {
    "default-src 'none'", "script-src 'self'", "style-src 'self'", "img-src 'self' data:",
    "connect-src 'self'", "manifest-src 'self'", "base-uri 'none'", "form-action 'none'", "frame-ancestors 'none'",
}

SENT = '요청을 보냈습니다. 방송 프로그램이 받기를 기다리는 중…'
ONLINE = '방송 프로그램 연결됨'
ALLOW_ON = '종료 허용: 켜짐'
ALLOW_OFF = '종료 허용: 꺼짐 — 지금은 요청할 수 없습니다'
DISCONNECTED = '연결이 끊겼습니다 (스트리머가 새 코드를 발급했을 수 있습니다). 코드를 다시 입력하세요.'
CHECKING = '연결 확인 중…'


class Failure(Exception):
    pass


# ---- The service and the streamer's side

_no_proxy = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(base, method, path, body=None, timeout=10):
    """(status, headers, bytes); error statuses are answers too."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(base + path, data=data, method=method)
    if data is not None:
        request.add_header('Content-Type', 'application/json')
    try:
        with _no_proxy.open(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


class Service:
    """The service binary on 127.0.0.1 with a data folder of its own."""

    def __init__(self, binary, public_url=None, client_installer=None):
        if not os.access(binary, os.X_OK):
            raise Failure(f'service binary not found or not executable: {binary}')
        self.data = tempfile.mkdtemp(prefix='vantrel-page-data-')
        self.log = []
        self.secrets = []  # tokens and codes that must never reach the log
        self._port = None
        self._ready = threading.Event()
        options = ['--public-url', public_url] if public_url else []
        if client_installer:
            options += ['--client-installer', client_installer]
        environment = {k: v for k, v in os.environ.items()
                       if k not in ('VANTREL_PUBLIC_URL', 'VANTREL_CLIENT_INSTALLER')}
        self.proc = subprocess.Popen(
            [binary, '--listen', '127.0.0.1:0', '--data', self.data] + options, env=environment,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            text=True, encoding='utf-8', errors='replace')
        threading.Thread(target=self._read_log, daemon=True).start()
        try:
            self._wait_ready()
        except Failure:
            self.stop()
            raise

    def _read_log(self):
        for line in self.proc.stderr:
            self.log.append(line.rstrip('\n'))
            match = re.search(r'listening on http://127\.0\.0\.1:(\d+)', line)
            if match and self._port is None:
                self._port = int(match.group(1))
                self._ready.set()
        self._ready.set()

    def _wait_ready(self):
        if not self._ready.wait(20) or self._port is None:
            raise Failure('the service printed no "listening on http://127.0.0.1:PORT" line within 20 s'
                          + self.log_tail())
        self.base = f'http://127.0.0.1:{self._port}'
        deadline = time.monotonic() + 20
        while True:
            try:
                if http(self.base, 'GET', '/healthz', timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise Failure('GET /healthz did not answer 200 within 20 s' + self.log_tail())
            time.sleep(0.1)

    def log_tail(self, lines=20):
        text = '\n'.join(self.log[-lines:])
        for secret in self.secrets:
            text = text.replace(secret, '<secret>')
        return f'\n--- service log (last {lines} lines)\n{text}' if text else ''

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)


class Streamer:
    """The desktop client's calls, as it makes them."""

    def __init__(self, service, name, delay=20):
        self.service = service
        answer = self._post('/shutdown/session/create', {'streamer_name': name, 'shutdown_delay_sec': delay})
        self.token = answer['streamer_token']
        self.code = answer['manager_code']
        service.secrets += [self.token, self.code]

    def _expect(self, method, path, body=None):
        status, _, raw = http(self.service.base, method, path, body)
        if status != 200:
            raise Failure(f'streamer {method} {path.split("?")[0]}: {status} {raw[:300]!r}')
        return json.loads(raw)

    def _post(self, path, body):
        return self._expect('POST', path, body)

    def toggle(self, allow):
        return self._post('/shutdown/session/toggle', {'streamer_token': self.token, 'allow_shutdown': allow})

    def status(self):
        query = urllib.parse.urlencode({'streamer_token': self.token})
        return self._expect('GET', f'/shutdown/session/status?{query}')

    def consume(self, request_id):
        return self._post('/shutdown/consume', {'streamer_token': self.token, 'request_id': request_id,
                                                'result': 'executed'})

    def refresh_code(self):
        self.code = self._post('/shutdown/session/refresh-code', {'streamer_token': self.token})['manager_code']
        self.service.secrets.append(self.code)
        return self.code


# ---- The browser

def start_browser(profile, scale=1, dark=False, clock_skew_ms=0):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                     '--disable-background-networking', '--disable-component-update', '--disable-sync',
                     '--no-first-run', '--no-proxy-server', '--hide-scrollbars', f'--user-data-dir={profile}',
                     '--lang=ko-KR'):
        options.add_argument(argument)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=ChromeService(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': WIDTH, 'height': HEIGHT, 'deviceScaleFactor': scale, 'mobile': True})
    if dark:
        driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                               {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
    if clock_skew_ms:
        # A phone whose clock is off: the countdown must still follow the server's clock.
        driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source':
            f'(() => {{ const now = Date.now.bind(Date); Date.now = () => now() + ({clock_skew_ms}); }})();'})
    return driver


class Page:
    """The manager's page with waits that poll a condition up to a deadline."""

    def __init__(self, driver, base):
        self.driver = driver
        self.base = base
        self.log = []

    def el(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def shown(self, element_id):
        return self.el(element_id).is_displayed()

    def text(self, element_id):
        return self.el(element_id).text.strip()

    def wait(self, condition, what, timeout=10):
        def probe(_):
            try:
                return condition()
            except (WebDriverException, ValueError):
                return False
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(probe)
        except TimeoutException:
            try:
                body = self.driver.find_element(By.TAG_NAME, 'body').text
            except WebDriverException:
                body = '(unreadable)'
            raise Failure(f'{what}: not seen within {timeout} s; the page shows:\n{body}') from None

    def wait_text(self, element_id, expected, timeout=10):
        self.wait(lambda: self.shown(element_id) and self.text(element_id) == expected,
                  f'#{element_id} reading "{expected}"', timeout)

    def wait_view(self, name, timeout=10):
        self.wait(lambda: self.shown(f'{name}-view') and all(
            not self.shown(f'{other}-view') for other in ('loading', 'join', 'session') if other != name),
            f'the {name} view alone', timeout)

    def keys(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()

    def active_id(self):
        return self.driver.execute_script('return document.activeElement && document.activeElement.id')

    def collect_log(self):
        self.log += self.driver.get_log('browser')

    def no_overflow(self):
        width, inner = self.driver.execute_script(
            'return [document.documentElement.scrollWidth, window.innerWidth]')
        if inner != WIDTH or width > inner:
            raise Failure(f'page is {width} px wide in a {inner} px viewport (want {WIDTH}, no sideways scroll)')


# Error statuses the flows provoke on purpose show up in the log as failed loads.
def unexpected_log_entries(entries, base):
    expected = re.compile(re.escape(base) + r'/api/manager/(session|join|shutdown) - Failed to load resource: '
                          r'(the server responded with a status of (401|403|409|429) |net::ERR_BLOCKED_BY_CLIENT)')
    return [entry for entry in entries if entry['level'] in ('SEVERE', 'WARNING')
            and not (entry.get('source') == 'network' and expected.match(entry['message']))]


# ---- The flows

def check_headers(base):
    status, headers, body = http(base, 'GET', '/')
    if status != 200 or 'text/html' not in headers.get('Content-Type', ''):
        raise Failure(f'GET / answered {status} {headers.get("Content-Type")}')
    csp = headers.get('Content-Security-Policy')
    if not csp:
        raise Failure('GET / has no Content-Security-Policy header')
    directives = {' '.join(part.split()) for part in csp.split(';') if part.strip()}
    if directives != EXPECTED_CSP:
        raise Failure(f'GET / Content-Security-Policy is {csp!r}')
    if b'lang="ko"' not in body:
        raise Failure('GET / is not the manager page')
    for name in ('app.js', 'style.css', 'icon.svg', 'manifest.webmanifest', 'icon-192.png', 'icon-512.png'):
        status = http(base, 'GET', '/' + name)[0]
        if status != 200:
            raise Failure(f'GET /{name} answered {status}')


def wrong_code(code):
    """The code with its first letter swapped for another of its own letters: well formed, wrong."""
    letters = [c for c in code if c.isalnum()]
    other = next(c for c in letters if c != letters[0])
    return other + code[1:]


def human(code):
    """The code as a person types it: lower case, a space in place of the dash."""
    return code.lower().replace('-', ' ')


# Long enough that the line must wrap on a phone.
PUBLIC_URL = 'https://vantrel-session.streamers-guild.example.org/team-a'


def missing_settings(page):
    """The settings the install section says the operator must still give, in its order."""
    items = page.el('install-missing-list').find_elements(By.TAG_NAME, 'li')
    return [item.text.split('(')[0].strip() for item in items]


def check_install(page, driver, base, version):
    """The install section of the join view: closed at first; no installer here, so no link
    but the setting it lacks, and the command line, exact and copied whole."""
    command = f'vantrel-streamer-{version}-win64-setup.exe /SERVER={PUBLIC_URL}'
    # What a closed <details> holds has no box; Selenium would call it displayed.
    rendered = lambda element_id: driver.execute_script(
        'return arguments[0].checkVisibility()', page.el(element_id))
    if rendered('install-missing') or rendered('install-command'):
        raise Failure('the install section is open before the manager asks for it')
    page.el('install-summary').click()
    page.wait(lambda: page.shown('install-missing'), 'the note that the installer is not in place')
    if missing_settings(page) != ['--client-installer']:
        raise Failure(f'the install section lists {missing_settings(page)} as missing, not --client-installer alone')
    if page.shown('install-ready') or page.shown('install-failed'):
        raise Failure('the install section offers a link, or a failure, without an installer')
    if rendered('install-command'):
        raise Failure('the command line is open before the manager asks for it')
    driver.find_element(By.CSS_SELECTOR, '#install-cli > summary').click()
    page.wait_text('install-command', command)
    page.wait_text('install-url', PUBLIC_URL)
    page.no_overflow()
    lines = driver.execute_script(
        'const e = arguments[0]; return Math.round(e.getBoundingClientRect().height / '
        'parseFloat(getComputedStyle(e).lineHeight));', page.el('install-command'))
    if lines < 2:
        raise Failure(f'the install line takes {lines} line(s) at {WIDTH} px: it cannot fit unwrapped')
    driver.execute_cdp_cmd('Browser.grantPermissions', {
        'origin': base, 'permissions': ['clipboardReadWrite', 'clipboardSanitizedWrite']})
    page.el('install-command-copy').click()
    page.wait_text('install-command-copied', '복사했습니다.')
    copied = driver.execute_async_script(
        'const done = arguments[arguments.length - 1];'
        'navigator.clipboard.readText().then(done, (e) => done("error: " + e));')
    if copied != command:
        raise Failure(f'the clipboard holds {copied!r}, not the install line')
    page.el('install-summary').click()
    page.wait(lambda: not rendered('install-command'), 'the install section closed again')


def check_install_unset(binary, profile):
    """Without --public-url nor an installer the page names both settings, and guesses nothing."""
    service = Service(binary)
    driver = start_browser(profile)
    try:
        page = Page(driver, service.base)
        driver.get(service.base + '/')
        page.wait_view('join')
        page.el('install-summary').click()
        page.wait(lambda: page.shown('install-missing'), 'the note that settings are missing')
        if missing_settings(page) != ['--client-installer', '--public-url']:
            raise Failure(f'the install section lists {missing_settings(page)} as missing')
        note = page.text('install-missing')
        for needed in ('VANTREL_CLIENT_INSTALLER', 'VANTREL_PUBLIC_URL'):
            if needed not in note:
                raise Failure(f'the note does not name {needed}: "{note}"')
        body = driver.find_element(By.TAG_NAME, 'body').text
        if page.shown('install-ready') or page.shown('install-cli') or '/SERVER=' in body:
            raise Failure('without a public address the page still shows a link or an install line')
        page.no_overflow()
    finally:
        driver.quit()
        service.stop()


def resting(page, element_id):
    """A button that does nothing for now: aria-disabled, so that Tab still reaches it and its reason."""
    element = page.el(element_id)
    return element.get_attribute('aria-disabled') == 'true' or not element.is_enabled()


def run(service, profile, version):
    step = lambda name: print(f'ok - {name}', flush=True)

    check_headers(service.base)
    step('GET / carries the CSP; app.js, style.css, the icons and the manifest are served')

    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)

    driver = start_browser(profile, clock_skew_ms=-3_600_000)
    page = Page(driver, service.base)
    try:
        driver.get(service.base + '/')
        page.wait_view('join')
        if page.el('progress').get_attribute('aria-live') != 'polite':
            raise Failure('the progress region has no aria-live="polite"')
        page.no_overflow()
        step('no cookie yet: the join form, 360 px wide, with a polite live region')

        check_install(page, driver, service.base, version)
        step('the install section: closed at first, names the missing installer, the exact line wrapped and copied')
        driver.get(service.base + '/')  # the keyboard steps below start from a fresh page
        page.wait_view('join')

        # Keyboard alone: Tab into the code, type, Tab to the name, Enter.
        page.keys(Keys.TAB)
        page.wait(lambda: page.active_id() == 'code', 'the first Tab reaching the code field', 5)
        page.keys(human(wrong_code(streamer.code)), Keys.TAB, '김매니저', Keys.ENTER)
        page.wait(lambda: page.shown('join-alert') and page.text('join-alert'), 'an error for a wrong code')
        alert = page.text('join-alert')
        if '연결할 수 없습니다' in alert or not page.shown('join-view'):
            raise Failure(f'a wrong code shows "{alert}"')
        step(f'a wrong code is refused in the alert region: "{alert}"')

        page.wait(lambda: page.active_id() == 'code', 'focus back on the code field after the refusal', 5)
        ActionChains(driver).key_down(Keys.CONTROL).send_keys('a').key_up(Keys.CONTROL).perform()
        page.keys(Keys.BACKSPACE, human(streamer.code), Keys.ENTER)
        page.wait_view('session')
        page.wait_text('streamer-name', '하늘토끼')
        page.wait_text('manager-name', '김매니저')
        status = streamer.status()
        if not status.get('manager_connected') or status.get('manager_name') != '김매니저':
            raise Failure(f'the streamer does not see the manager: {status}')
        step('joined with the keyboard alone (code typed in lower case with a space)')

        page.wait_text('online-text', ONLINE)
        page.wait_text('allow-text', ALLOW_ON)
        page.wait_text('delay-text', '종료 지연: 20초')
        page.no_overflow()
        step('session view: streamer name, client online after its status poll, allow on, 20 s delay')

        driver.refresh()
        page.wait_view('session')
        page.wait_text('streamer-name', '하늘토끼')
        step('a reload goes straight back to the session (the cookie is kept)')

        # The streamer turns allow off while the page cannot see it.
        driver.execute_cdp_cmd('Network.enable', {})
        driver.execute_cdp_cmd('Network.setBlockedURLs', {'urls': ['*/api/manager/session']})
        streamer.toggle(False)
        page.wait_text('connection', CHECKING)
        if not page.shown('session-view') or page.text('allow-text') != ALLOW_ON:
            raise Failure('the session view was lost while the connection failed')
        page.wait(lambda: resting(page, 'request-button') and page.shown('request-reason'),
                  'the request button resting during the outage')
        step(f'failing polls show "{CHECKING}", keep the view and rest the request button')

        driver.execute_cdp_cmd('Network.setBlockedURLs', {'urls': []})
        page.wait(lambda: not page.shown('connection'), 'the connection notice going away')
        page.wait_text('allow-text', ALLOW_OFF)
        page.wait(lambda: resting(page, 'request-button') and page.shown('request-reason'),
                  'the request button resting with its reason')
        step('allow off: the button rests with a reason')

        streamer.toggle(True)
        page.wait_text('allow-text', ALLOW_ON)
        page.wait(lambda: not resting(page, 'request-button'), 'the request button usable')
        page.el('request-button').click()
        page.wait(lambda: page.shown('confirm') and not page.shown('request-button'), 'the confirmation')
        question = page.text('confirm-text')
        if '20초 후 강제로 꺼집니다' not in question:
            raise Failure(f'the confirmation reads "{question}"')
        page.el('confirm-cancel').click()
        page.wait(lambda: page.shown('request-button') and not page.shown('confirm'), 'the confirmation closed')
        page.el('request-button').click()
        page.wait(lambda: page.shown('confirm-cancel'), 'the confirmation')
        page.el('confirm-cancel').click()
        page.wait(lambda: page.shown('request-button') and not page.shown('confirm'), 'the confirmation closed')
        if streamer.status().get('shutdown_requested'):
            raise Failure('cancelling the confirmation sent a request')
        page.el('request-button').click()
        page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
        page.el('confirm-send').click()
        page.wait_text('progress-text', SENT)
        if not resting(page, 'request-button'):
            raise Failure('the request button stays usable while the request is pending')
        step('cancel sends nothing; confirm sends: "sent" in the live region, button disabled')

        status = streamer.status()
        if not status.get('shutdown_requested') or status.get('request_actor') != '김매니저':
            raise Failure(f'the streamer\'s status poll carries no request from the manager: {status}')
        page.wait(lambda: 'state-delivered' in page.el('progress').get_attribute('class'), 'the delivered state')
        streamer.consume(status['shutdown_request_id'])
        page.wait(lambda: '종료를 예약했습니다' in page.text('progress-text'), 'the scheduled state')
        page.wait(lambda: re.fullmatch(r'\d+초 후 종료', page.text('countdown')), 'the countdown')
        first = int(page.text('countdown').split('초')[0])
        if not 1 <= first <= 20:
            raise Failure(f'the countdown reads {first} s for a 20 s delay (the phone\'s clock is off by an hour)')
        page.wait(lambda: int(page.text('countdown').split('초')[0]) < first, 'the countdown going down', 5)
        step(f'delivered, then executed with a live countdown from {first} s on a phone an hour behind')

        streamer.refresh_code()
        page.wait_view('join')
        page.wait_text('join-alert', DISCONNECTED)
        if page.el('name').get_attribute('value') != '김매니저':
            raise Failure('the name is not remembered for the next join')
        step('the streamer\'s new code sends the page back to the join form, the name remembered')

        page.el('code').send_keys(streamer.code)
        page.el('join-button').click()
        page.wait_view('session')
        page.el('leave-button').click()
        page.wait_view('join')
        if streamer.status().get('manager_connected'):
            raise Failure('the streamer still sees the manager after leaving')
        step('joined again and left: the streamer sees no manager')

        # Last, as it locks this address out of joining: wrong codes until the service says
        # 429, then one more from the page, which must say how long to wait.
        wrong = wrong_code(streamer.code)
        for _ in range(100):
            status, headers, _ = http(service.base, 'POST', '/api/manager/join',
                                      {'manager_code': wrong, 'manager_name': '김매니저'})
            if status == 429:
                break
            if status != 403:
                raise Failure(f'a wrong code answered {status}, not 403 or 429')
        else:
            raise Failure('100 wrong codes in a row never answered 429')
        if not (headers.get('Retry-After') or '').isdigit():
            raise Failure(f'429 without Retry-After in seconds: {headers.get("Retry-After")!r}')
        page.el('code').send_keys(human(wrong))
        page.el('join-button').click()
        waiting = re.compile(r'참가 \(((\d+)분 )?((\d+)초 )?후 가능\)')
        page.wait(lambda: page.shown('join-alert') and waiting.fullmatch(page.text('join-button')),
                  'the wait after 429 counted down on the button')
        if not resting(page, 'join-button'):
            raise Failure('the join button stays usable during the wait')
        if page.active_id() in (None, ''):
            raise Failure('after 429 the focus fell to the page\'s body')
        seconds = lambda: (lambda m: int(m.group(2) or 0) * 60 + int(m.group(4) or 0))(waiting.fullmatch(page.text('join-button')))
        first = seconds()
        page.wait(lambda: seconds() < first, 'the countdown on the join button going down', 5)
        step(f'too many attempts: "{page.text("join-button")}" counts down, the focus on #{page.active_id()}')

        page.collect_log()
        bad = unexpected_log_entries(page.log, service.base)
        if bad:
            raise Failure('the browser log has errors:\n' + '\n'.join(f'{e["level"]} {e["message"]}' for e in bad))
        step('the browser log holds no errors beyond the refusals the flows asked for')
    finally:
        driver.quit()

    leaked = [s for s in service.secrets if any(s in line for line in service.log)]
    if leaked:
        raise Failure(f'the service log holds {len(leaked)} token(s) or code(s)')
    step('the service log holds no token or code')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--service', required=True, help='path to the vantrel-session-service binary')
    parser.add_argument('--client-version', required=True, help='the version in the client installer\'s name')
    args = parser.parse_args()
    import manager_page_states as states  # the states a manager goes through; it uses the helpers above
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            sys.exit(f'manager_page_test: {tool} is missing (apt-get install chromium chromium-driver)')

    profile = tempfile.mkdtemp(prefix='vantrel-page-chromium-')
    service = None
    try:
        check_install_unset(os.path.abspath(args.service), profile)
        print('ok - without --public-url nor an installer the install section names both settings, no line', flush=True)
        service = Service(os.path.abspath(args.service), PUBLIC_URL)
        run(service, profile, args.client_version)
        service.stop()
        service = None
        states.run_all(os.path.abspath(args.service), profile)
    except (Failure, states.Failure) as failure:
        print(f'FAIL: {failure}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    except WebDriverException as error:
        print(f'FAIL: the browser: {error.msg}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    finally:
        if service:
            service.stop()
        shutil.rmtree(profile, ignore_errors=True)
    print('all manager page checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
