#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The streamer's install page and the manager page's link to it, in a real headless
Chromium against the real service binary.

    python3 server/tests/browser/install_page_test.py --service build/vantrel-session-service

Makes an installer-like file ("MZ" and random bytes), starts the service with it and a
public address, and at a phone's size (360 px): the manager's page gives the link to the
streamer's page, copies it and shares it where the browser can; the streamer's page says
what to do and downloads the installer under a name that carries the service's address.
Then the streamer's page without an installer, and without a public address. Prints one
line per step that passed; exits 1 with the reason on the first failure.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manager_page_test import (  # noqa: E402
    CHROMEDRIVER, CHROMIUM, EXPECTED_CSP, Failure, Page, Service, http, start_browser, unexpected_log_entries)
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

PUBLIC_URL = 'https://vantrel.example.org'
INSTALLER = 'vantrel-streamer-9.9.9-win64-setup.exe'
DOWNLOAD_NAME = 'vantrel-streamer-9.9.9-win64-setup (vantrel.example.org).exe'
SHARE_STUB = ('navigator.share = (data) => { window.sharedData = (window.sharedData || []).concat([data]);'
              ' return Promise.resolve(); };')
NO_SHARE = 'delete Navigator.prototype.share; delete navigator.share;'


def make_installer(folder):
    path = os.path.join(folder, INSTALLER)
    with open(path, 'wb') as file:
        file.write(b'MZ' + os.urandom(6000))
    return path


def accessible_name(driver, element_id):
    """The name a screen reader announces, as Chromium's accessibility tree computes it."""
    handle = driver.execute_cdp_cmd('Runtime.evaluate', {'expression': f'document.getElementById("{element_id}")'})
    tree = driver.execute_cdp_cmd('Accessibility.getPartialAXTree',
                                  {'objectId': handle['result']['objectId'], 'fetchRelatives': False})
    node = next(n for n in tree['nodes'] if not n.get('ignored'))
    return node.get('name', {}).get('value', '')


def problems_in_log(driver, base):
    """Anything the console holds above information, CSP refusals among them, beyond the
    manager page's look for a cookie it does not have (401)."""
    return [f'{e["level"]} {e["message"]}' for e in unexpected_log_entries(driver.get_log('browser'), base)]


def check_headers(base):
    status, headers, body = http(base, 'GET', '/install')
    if status != 200 or 'text/html' not in headers.get('Content-Type', ''):
        raise Failure(f'GET /install answered {status} {headers.get("Content-Type")}')
    csp = headers.get('Content-Security-Policy') or ''
    if {' '.join(part.split()) for part in csp.split(';') if part.strip()} != EXPECTED_CSP:
        raise Failure(f'GET /install Content-Security-Policy is {csp!r}')
    if 'install.js' not in body.decode('utf-8', 'replace'):
        raise Failure('GET /install is not the streamer\'s page')


# ---- The manager's page

def open_install_section(page, driver, base):
    driver.get(base + '/')
    page.wait_view('join')
    page.el('install-summary').click()
    page.wait(lambda: page.shown('install-ready'), 'the link to the streamer\'s page')


def check_manager(driver, base, step):
    page = Page(driver, base)
    link = PUBLIC_URL + '/install'
    no_share = driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': NO_SHARE})
    open_install_section(page, driver, base)
    page.wait_text('install-link', link)
    if page.el('install-link').get_attribute('href') != link:
        raise Failure(f'the link points at {page.el("install-link").get_attribute("href")!r}')
    if page.shown('install-share') or page.shown('install-missing'):
        raise Failure('without navigator.share the section still offers to share, or says something is missing')
    name = accessible_name(driver, 'install-summary')
    if name != '스트리머 프로그램 설치':
        raise Failure(f'the install section is announced as {name!r}')
    page.no_overflow()
    step(f'manager: the link {link}, no share button without navigator.share, the section named "{name}"')

    # Copied when the clipboard may be written; else selected, for the phone's own copy.
    for permission, expected in (('granted', '복사했습니다.'), ('denied', '복사하지 못했습니다.')):
        driver.execute_cdp_cmd('Browser.setPermission', {
            'origin': base, 'permission': {'name': 'clipboard-write', 'allowWithoutSanitization': True},
            'setting': permission})
        driver.execute_script('document.getElementById("install-copied").textContent = ""; '
                              'getSelection().removeAllRanges();')
        page.el('install-copy').click()
        page.wait(lambda: page.text('install-copied').startswith(expected), f'"{expected}" after the copy')
        if permission == 'granted':
            driver.execute_cdp_cmd('Browser.grantPermissions', {'origin': base, 'permissions': ['clipboardReadWrite']})
            copied = driver.execute_async_script(
                'const done = arguments[arguments.length - 1];'
                'navigator.clipboard.readText().then(done, (e) => done("error: " + e));')
        else:
            copied = driver.execute_script('return getSelection().toString()')
        if copied != link:
            raise Failure(f'clipboard {permission}: {copied!r} copied or selected, not the link')
    step('manager: "링크 복사" puts the link on the clipboard, or selects it when the clipboard is refused')

    driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', no_share)
    stub = driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': SHARE_STUB})
    try:
        open_install_section(page, driver, base)
        page.wait(lambda: page.shown('install-share'), 'the share button where navigator.share exists')
        page.el('install-share').click()
        shared = page.wait(lambda: driver.execute_script('return window.sharedData'), 'the call to navigator.share')
        if len(shared) != 1 or shared[0].get('url') != link:
            raise Failure(f'navigator.share was called with {json.dumps(shared, ensure_ascii=False)}')
    finally:
        driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', stub)
    step('manager: with navigator.share, "공유" opens the share sheet with the link')


# ---- The streamer's page

def visible_texts(page, ids):
    return {i: page.text(i) for i in ids if page.shown(i)}


# What the page must show in each state, and what it must not.
STATES = {
    'named': {'shown': ['download-ready', 'steps', 'step-address-named', 'service-known', 'service-named',
                        'checksum'],
              'hidden': ['download-missing', 'step-address-type', 'step-address-ask', 'service-type',
                         'service-unset', 'load-failed', 'loading']},
    'no public url': {'shown': ['download-ready', 'steps', 'step-address-ask', 'service-unset', 'checksum'],
                      'hidden': ['download-missing', 'step-address-named', 'step-address-type', 'service-known',
                                 'load-failed', 'loading']},
    'no installer': {'shown': ['download-missing', 'service-known', 'service-type'],
                     'hidden': ['download-ready', 'steps', 'service-named', 'service-unset', 'checksum',
                                'load-failed', 'loading']},
}


def check_state(page, driver, base, state, address=None):
    driver.get(base + '/install')
    expected = STATES[state]
    page.wait(lambda: all(page.shown(i) for i in expected['shown']), f'the streamer\'s page ({state})')
    wrong = [i for i in expected['hidden'] if page.shown(i)]
    if wrong:
        raise Failure(f'the streamer\'s page ({state}) also shows {wrong}')
    if address is not None and page.text('service-url') != address:
        raise Failure(f'the streamer\'s page shows the address {page.text("service-url")!r}, not {address!r}')
    page.no_overflow()
    return visible_texts(page, expected['shown'])


def wait_for_file(folder, name, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        names = os.listdir(folder)
        if name in names:
            return os.path.join(folder, name)
        if names and not any(n.endswith('.crdownload') for n in names):
            raise Failure(f'the download was saved as {names}, not {name!r}')
        time.sleep(0.1)
    raise Failure(f'no {name!r} in the download folder within {timeout} s: {os.listdir(folder)}')


def check_streamer(driver, base, installer, downloads, step):
    page = Page(driver, base)
    texts = check_state(page, driver, base, 'named', PUBLIC_URL)
    original = open(installer, 'rb').read()
    label = page.text('download')
    if not ('설치 파일 다운로드' in label and DOWNLOAD_NAME in label and 'KB' in label):
        raise Failure(f'the download button reads {label!r}')
    if page.text('checksum-value') != hashlib.sha256(original).hexdigest():
        raise Failure(f'the page gives the SHA-256 {page.text("checksum-value")!r}')
    steps = page.text('steps')
    for needed in ('Windows의 PC 보호', '추가 정보', '실행', '다음', '마침'):
        if needed not in steps:
            raise Failure(f'the steps do not say "{needed}": {steps}')
    if '이미 들어 있' not in texts['step-address-named']:
        raise Failure(f'the steps do not say the address is filled in: {texts["step-address-named"]}')
    name = accessible_name(driver, 'download')
    if DOWNLOAD_NAME not in name:
        raise Failure(f'the download button is announced as {name!r}')
    page.keys(Keys.TAB)
    page.wait(lambda: page.active_id() == 'download', 'the first Tab reaching the download button', 5)
    step('streamer: the steps, the address carried by the name, the file name, size and SHA-256')

    driver.execute_cdp_cmd('Browser.setDownloadBehavior',
                           {'behavior': 'allow', 'downloadPath': downloads, 'eventsEnabled': True})
    page.el('download').click()
    saved = wait_for_file(downloads, DOWNLOAD_NAME)
    # The name appears before the last bytes are flushed: wait for the whole file.
    page.wait(lambda: os.path.getsize(saved) == len(original), 'the whole file on disk')
    if open(saved, 'rb').read() != original:
        raise Failure('the downloaded bytes differ from the installer')
    step(f'streamer: the button downloads "{DOWNLOAD_NAME}", byte for byte the installer')


def check_retry(driver, base):
    """A failed look at the service says so and offers to look again, which then works."""
    page = Page(driver, base)
    driver.execute_cdp_cmd('Network.enable', {})
    driver.execute_cdp_cmd('Network.setBlockedURLs', {'urls': ['*/api/client-install']})
    try:
        driver.get(base + '/install')
        page.wait(lambda: page.shown('load-failed') and page.shown('retry'), 'the failure and "다시 시도"')
        wrong = [i for i in ('download-ready', 'download-missing', 'steps', 'service', 'checksum') if page.shown(i)]
        if wrong:
            raise Failure(f'without an answer the streamer\'s page still shows {wrong}')
    finally:
        driver.execute_cdp_cmd('Network.setBlockedURLs', {'urls': []})
    page.el('retry').click()
    page.wait(lambda: page.shown('download-ready') and not page.shown('load-failed'), 'the download after "다시 시도"')
    page.wait(lambda: page.active_id() == 'download-heading', 'focus on the installer\'s heading after the retry', 5)
    driver.get_log('browser')  # the blocked look, if logged, was this check's own doing


def check_other_states(binary, driver, installer, step):
    cases = (
        ('no public url', {'client_installer': installer}, None,
         lambda t: '--public-url' in t['service-unset'] and '서비스 주소' in t['step-address-ask']),
        ('no installer', {'public_url': PUBLIC_URL + '/team-a'}, PUBLIC_URL + '/team-a',
         lambda t: '--client-installer' in t['download-missing'] and '입력' in t['service-type']),
    )
    for state, options, address, says in cases:
        service = Service(binary, **options)
        try:
            page = Page(driver, service.base)
            texts = check_state(page, driver, service.base, state, address)
            if not says(texts):
                raise Failure(f'the streamer\'s page ({state}) reads: {texts}')
            if state == 'no public url' and DOWNLOAD_NAME in page.text('download'):
                raise Failure('without a public address the download name still carries one')
            bad = problems_in_log(driver, service.base)
            if bad:
                raise Failure(f'the console ({state}) holds:\n' + '\n'.join(bad))
        finally:
            service.stop()
        step(f'streamer, {state}: says so truthfully and shows nothing it cannot offer')


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--service', required=True, help='path to the vantrel-session-service binary')
    args = parser.parse_args()
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.access(tool, os.X_OK):
            sys.exit(f'install_page_test: {tool} is missing (apt-get install chromium chromium-driver)')
    binary = os.path.abspath(args.service)
    step = lambda name: print(f'ok - {name}', flush=True)

    work = tempfile.mkdtemp(prefix='vantrel-install-page-')
    profile, downloads = os.path.join(work, 'profile'), os.path.join(work, 'downloads')
    os.makedirs(downloads)
    installer = make_installer(work)
    service = driver = None
    try:
        service = Service(binary, PUBLIC_URL, installer)
        check_headers(service.base)
        step('GET /install is the streamer\'s page with the CSP')
        driver = start_browser(profile)
        check_manager(driver, service.base, step)
        check_streamer(driver, service.base, installer, downloads, step)
        bad = problems_in_log(driver, service.base)
        if bad:
            raise Failure('the console holds:\n' + '\n'.join(bad))
        step('the console holds no CSP violation nor any other error')
        check_retry(driver, service.base)
        step('streamer: an unanswered look says so; "다시 시도" then shows the download')
        service.stop()
        service = None
        check_other_states(binary, driver, installer, step)
    except Failure as failure:
        print(f'FAIL: {failure}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    except WebDriverException as error:
        print(f'FAIL: the browser: {error.msg}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    finally:
        if driver:
            driver.quit()
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)
    print('all install page checks passed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
