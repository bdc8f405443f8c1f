// SPDX-License-Identifier: Apache-2.0
'use strict';

// The streamer's page: the installer to download, the steps, and the service the installed
// program will talk to. Everything comes from /api/client-install; nothing here is secret.
(() => {
  const FETCH_TIMEOUT_MS = 8000;

  const $ = (id) => document.getElementById(id);
  const ui = {
    loading: $('loading'),
    downloadHeading: $('download-heading'),
    downloadReady: $('download-ready'),
    download: $('download'),
    downloadFile: $('download-file'),
    downloadMissing: $('download-missing'),
    loadFailed: $('load-failed'),
    retry: $('retry'),
    steps: $('steps'),
    stepNamed: $('step-address-named'),
    stepType: $('step-address-type'),
    stepAsk: $('step-address-ask'),
    service: $('service'),
    serviceKnown: $('service-known'),
    serviceUrl: $('service-url'),
    serviceNamed: $('service-named'),
    serviceType: $('service-type'),
    serviceUnset: $('service-unset'),
    checksum: $('checksum'),
    checksumValue: $('checksum-value'),
  };

  async function fetchInstall() {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), FETCH_TIMEOUT_MS);
    try {
      const response = await fetch('/api/client-install', {
        credentials: 'same-origin',
        cache: 'no-store',
        headers: { Accept: 'application/json' },
        signal: controller.signal,
      });
      if (!response.ok) return null;
      const data = await response.json();
      return data !== null && typeof data === 'object' ? data : null;
    } catch (_) {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  // What Windows' Explorer would show, near enough: 1 KB is 1024 bytes.
  function formatSize(bytes) {
    if (bytes < 1024) return `${bytes}바이트`;
    const units = ['KB', 'MB', 'GB'];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${value.toFixed(value < 10 ? 1 : 0)}\u00a0${units[unit]}`;
  }

  // An address wraps after a slash or before a dot, where a reader expects it, not mid-word.
  function showAddress(node, url) {
    const parts = url.split(/(?<=\/)(?!\/)|(?=\.)/);
    node.replaceChildren(...parts.flatMap((part, i) => (i ? [document.createElement('wbr'), part] : [part])));
  }

  // Only a download the service described whole is offered: a link to a path of its own.
  function downloadOf(data) {
    const d = data.download;
    if (d === null || typeof d !== 'object') return null;
    const ok = typeof d.url === 'string' && d.url.startsWith('/') && !d.url.startsWith('//') &&
      typeof d.file_name === 'string' && d.file_name !== '' &&
      Number.isSafeInteger(d.size) && d.size >= 0 &&
      typeof d.sha256 === 'string' && /^[0-9a-f]{64}$/.test(d.sha256);
    return ok ? d : null;
  }

  function render(data) {
    ui.loading.hidden = true;
    ui.loadFailed.hidden = data !== null;
    if (data === null) {
      ui.downloadReady.hidden = true;
      ui.downloadMissing.hidden = true;
      ui.steps.hidden = true;
      ui.service.hidden = true;
      ui.checksum.hidden = true;
      return;
    }

    const download = downloadOf(data);
    const url = typeof data.public_url === 'string' && data.public_url ? data.public_url : '';
    const named = download !== null && url !== '' && download.address_in_name === true;

    ui.downloadReady.hidden = download === null;
    ui.downloadMissing.hidden = download !== null;
    ui.steps.hidden = download === null;
    ui.checksum.hidden = download === null;
    if (download) {
      ui.download.href = download.url;
      ui.downloadFile.textContent = `${download.file_name} · ${formatSize(download.size)}`;
      ui.checksumValue.textContent = download.sha256;
    }
    ui.stepNamed.hidden = !named;
    ui.stepType.hidden = named || url === '';
    ui.stepAsk.hidden = url !== '';

    ui.service.hidden = false;
    ui.serviceKnown.hidden = url === '';
    ui.serviceUnset.hidden = url !== '';
    showAddress(ui.serviceUrl, url);
    ui.serviceNamed.hidden = !named;
    ui.serviceType.hidden = named;
  }

  async function load(moveFocus) {
    ui.loading.hidden = false;
    ui.loadFailed.hidden = true;
    const data = await fetchInstall();
    render(data);
    if (moveFocus) (data === null ? ui.retry : ui.downloadHeading).focus();
  }

  ui.retry.addEventListener('click', () => load(true));

  load(false);
})();
