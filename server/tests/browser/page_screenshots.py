#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Saves the README's pictures of the manager's and the streamer's pages (scripts/page-screenshots runs it).

    python3 server/tests/browser/page_screenshots.py --service BINARY --out docs

Starts the service on a fresh data folder with a stand-in installer and the public
address https://vantrel.example.org, sets up a session over HTTP (streamer "하늘토끼",
manager "김매니저", allow on) and photographs the manager's page at 360 px wide, device
scale 2: manager-page-join.png, -install.png (the install section open, as a phone with
a share sheet shows it), -session.png, -confirm.png, -executed.png and -dark.png (the
executed state in dark mode); then the streamer's install page at 360 px
(install-page-phone.png) and 1280 px (install-page-desktop.png).
"""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manager_page_test import HEIGHT, WIDTH, Failure, Page, Service, Streamer, human, start_browser  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SCALE = 2
PUBLIC_URL = 'https://vantrel.example.org'
# About the size of a real installer, so that the button shows a believable size.
INSTALLER_BYTES = 9_400_000
DESKTOP = {'width': 1280, 'height': 800, 'deviceScaleFactor': 1, 'mobile': False}
PHONE = {'width': WIDTH, 'height': HEIGHT, 'deviceScaleFactor': SCALE, 'mobile': True}


def client_version():
    """The client's version, from the project's top CMakeLists.txt, as the service build reads it."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'CMakeLists.txt')
    with open(top, encoding='utf-8') as file:
        match = re.search(r'project\(\s*vantrel_streamer\s+VERSION\s+(\d+\.\d+\.\d+)', file.read())
    if not match:
        raise Failure(f'no client version in {top}')
    return match.group(1)


def make_installer(folder):
    """A stand-in for the Windows installer: its name and size, not its contents."""
    path = os.path.join(folder, f'vantrel-streamer-{client_version()}-win64-setup.exe')
    with open(path, 'wb') as file:
        file.write(b'MZ')
        file.truncate(INSTALLER_BYTES)
    return path


def shoot(page, path, metrics=PHONE):
    """The whole page, however tall, at the given width."""
    driver = page.driver
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', metrics)
    driver.execute_script('document.activeElement && document.activeElement.blur()')
    # The pointer rests on the heading, off every button.
    heading = next(h for h in driver.find_elements(By.CSS_SELECTOR, 'h1') if h.is_displayed())
    ActionChains(driver).move_to_element(heading).perform()
    height = max(metrics['height'], driver.execute_script('return document.documentElement.scrollHeight'))
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', dict(metrics, height=height))
    # Wait for the new size to be laid out and colour changes to finish before the capture.
    page.wait(lambda: driver.execute_script('return window.innerHeight') == height, 'the tall viewport')
    page.wait(lambda: driver.execute_script('return document.getAnimations().length') == 0, 'transitions to end')
    if not driver.save_screenshot(path):
        raise Failure(f'could not save {path}')
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', PHONE)
    print(f'saved {path}', flush=True)


def run(service, profile, out):
    streamer = Streamer(service, '하늘토끼', 20)
    streamer.toggle(True)
    streamer.status()  # the client is online

    driver = start_browser(profile, scale=SCALE)
    page = Page(driver, service.base)
    try:
        driver.get(service.base + '/')
        page.wait_view('join')
        page.el('code').send_keys(human(streamer.code))
        page.el('name').send_keys('김매니저')
        shoot(page, os.path.join(out, 'manager-page-join.png'))

        # A phone offers its share sheet; this desktop Chromium has none, so one stands in.
        share = driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument',
                                       {'source': 'navigator.share = () => Promise.resolve();'})
        driver.refresh()
        page.wait_view('join')
        page.el('install-summary').click()
        page.wait(lambda: page.shown('install-share'), 'the install link with its share button')
        shoot(page, os.path.join(out, 'manager-page-install.png'))
        driver.execute_cdp_cmd('Page.removeScriptToEvaluateOnNewDocument', share)
        driver.refresh()
        page.wait_view('join')
        page.el('code').send_keys(human(streamer.code))
        page.el('name').send_keys('김매니저')

        streamer.status()  # online again: the pictures above took longer than the online window
        page.el('join-button').click()
        page.wait_view('session')
        page.wait_text('online-text', '방송 프로그램 연결됨')
        shoot(page, os.path.join(out, 'manager-page-session.png'))

        page.el('request-button').click()
        page.wait(lambda: page.shown('confirm-send'), 'the confirmation')
        shoot(page, os.path.join(out, 'manager-page-confirm.png'))

        page.el('confirm-send').click()
        page.wait(lambda: 'state-sent' in page.el('progress').get_attribute('class'), 'the sent state')
        request_id = streamer.status()['shutdown_request_id']
        streamer.consume(request_id)
        page.wait(lambda: page.text('countdown').endswith('초 후 종료'), 'the countdown')
        shoot(page, os.path.join(out, 'manager-page-executed.png'))

        driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                               {'features': [{'name': 'prefers-color-scheme', 'value': 'dark'}]})
        page.wait(lambda: driver.execute_script(
            "return matchMedia('(prefers-color-scheme: dark)').matches"), 'dark mode')
        shoot(page, os.path.join(out, 'manager-page-dark.png'))

        driver.execute_cdp_cmd('Emulation.setEmulatedMedia',
                               {'features': [{'name': 'prefers-color-scheme', 'value': 'light'}]})
        driver.get(service.base + '/install')
        page.wait(lambda: page.shown('download-ready') and page.shown('service-named'), 'the streamer\'s page')
        shoot(page, os.path.join(out, 'install-page-phone.png'))
        shoot(page, os.path.join(out, 'install-page-desktop.png'), DESKTOP)
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--service', required=True, help='path to the vantrel-session-service binary')
    parser.add_argument('--out', required=True, help='folder for the PNG files')
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix='vantrel-page-screenshots-')
    service = None
    try:
        service = Service(os.path.abspath(args.service), PUBLIC_URL, make_installer(work))
        run(service, os.path.join(work, 'profile'), args.out)
    except Failure as failure:
        print(f'page_screenshots: {failure}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    finally:
        if service:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
