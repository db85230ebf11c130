// Debian's chromium (or the browser CHROMIUM names), started headless for
// the page's tests and measurements: nothing downloads a browser, and the
// flags keep it from reaching out to the network on its own.
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export function launchBrowser(scratch) {
    return puppeteer.launch({
        executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
        headless: true,
        userDataDir: join(scratch, 'profile'),
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
}
