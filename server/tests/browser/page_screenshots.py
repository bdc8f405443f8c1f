#!/usr/bin/env python3
"""Saves the README's pictures of the manager's page (scripts/page-screenshots runs it).

    python3 server/tests/browser/page_screenshots.py --service BINARY --out docs

Starts the service on a fresh data folder, sets up a session over HTTP (streamer
"하늘토끼", manager "김매니저", allow on) and photographs the page at 360 px wide,
device scale 2: manager-page-join.png, -session.png, -confirm.png, -executed.png
and -dark.png (the executed state in dark mode).
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from manager_page_test import HEIGHT, WIDTH, Failure, Page, Service, Streamer, human, start_browser  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

SCALE = 2


def shoot(page, path):
    """The whole page, however tall, at the phone's width."""
    driver = page.driver
    driver.execute_script('document.activeElement && document.activeElement.blur()')
    # The pointer rests on the heading, off every button.
    heading = next(h for h in driver.find_elements(By.CSS_SELECTOR, 'h1') if h.is_displayed())
    ActionChains(driver).move_to_element(heading).perform()
    height = max(HEIGHT, driver.execute_script('return document.documentElement.scrollHeight'))
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': WIDTH, 'height': height, 'deviceScaleFactor': SCALE, 'mobile': True})
    # Wait for the new size to be laid out and colour changes to finish before the capture.
    page.wait(lambda: driver.execute_script('return window.innerHeight') == height, 'the tall viewport')
    page.wait(lambda: driver.execute_script('return document.getAnimations().length') == 0, 'transitions to end')
    if not driver.save_screenshot(path):
        raise Failure(f'could not save {path}')
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': WIDTH, 'height': HEIGHT, 'deviceScaleFactor': SCALE, 'mobile': True})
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
    finally:
        driver.quit()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--service', required=True, help='path to the vantrel-session-service binary')
    parser.add_argument('--out', required=True, help='folder for the PNG files')
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    profile = tempfile.mkdtemp(prefix='vantrel-page-chromium-')
    service = None
    try:
        service = Service(os.path.abspath(args.service))
        run(service, profile, args.out)
    except Failure as failure:
        print(f'page_screenshots: {failure}' + (service.log_tail() if service else ''), file=sys.stderr)
        return 1
    finally:
        if service:
            service.stop()
        shutil.rmtree(profile, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
