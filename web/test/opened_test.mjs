// A brush file opened from the desktop: the copy of the page that the page's
// desktop entry had the browser open (the URL its launcher handed over), in
// a real browser. The page must show that file at once, with nothing chosen:
// its name in the status line and in the file chooser (not "No file
// chosen"), the picture drawn with the native command's pixels, and the PBM
// offered for saving.
//
//   node opened_test.mjs URL NATIVE_BRUSHCONV BRUSHFILE [NAME]
//
// URL is the file: URL the launcher gave the browser; BRUSHFILE the file the
// entry was given, or a copy of it under another NAME, the name the entry
// was given. CHROMIUM names the browser (/usr/bin/chromium).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { launchBrowser } from './browser.mjs';

const [url, native, file, name] = process.argv.slice(2);
if (!file) {
    console.error('usage: node opened_test.mjs URL NATIVE_BRUSHCONV BRUSHFILE [NAME]');
    process.exit(2);
}
const expected = spawnSync(resolve(native), ['--', resolve(file)], { maxBuffer: 1 << 30 });
if (expected.status !== 0) {
    console.error(`the command does not convert ${file}: ${expected.stderr}`);
    process.exit(2);
}
const pbm = expected.stdout;
const header = /^P4\n(\d+) (\d+)\n/.exec(pbm.toString('latin1', 0, 32));
const [width, height] = [Number(header[1]), Number(header[2])];
const stride = Math.ceil(width / 8);
const isBlack = (x, y) => (pbm[header[0].length + y * stride + (x >> 3)] >> (7 - (x & 7))) & 1;

const scratch = mkdtempSync(join(tmpdir(), 'brushconv-opened-'));
const browser = await launchBrowser(scratch);
const failures = [];
try {
    const page = await browser.newPage();
    await page.goto(url);
    // A page that was given no file stays as it opened, with nothing chosen.
    await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('main').dataset.state),
                               { timeout: 60000 }).catch(() => {});
    const shown = await page.evaluate(() => {
        const canvas = document.getElementById('picture');
        const drawn = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        return {
            state: document.querySelector('main').dataset.state,
            status: document.getElementById('status').textContent,
            pbm: !document.getElementById('save-pbm').disabled,
            // What the chooser shows beside its button.
            chosen: [...document.getElementById('chooser').files].map((file) => file.name),
            laidOut: canvas.getClientRects().length > 0,
            width: canvas.width,
            height: canvas.height,
            pixels: [...drawn.data],
        };
    });
    const says = `${name ?? basename(file)}: ${width} × ${height}`;
    if (shown.state !== 'done' || shown.status !== says)
        failures.push(`status "${shown.status}" (${shown.state}), not "${says}"`);
    if (!shown.pbm)
        failures.push('no PBM offered');
    if (shown.chosen.length !== 1 || shown.chosen[0] !== (name ?? basename(file)))
        failures.push(`the chooser shows ${JSON.stringify(shown.chosen)}, not the file's name`);
    if (!shown.laidOut || shown.width !== width || shown.height !== height) {
        failures.push(`picture ${shown.laidOut ? 'drawn' : 'hidden'} at ${shown.width} × ${shown.height}`);
    } else {
        for (let y = 0; y < height && failures.length === 0; ++y)
            for (let x = 0; x < width; ++x) {
                const grey = shown.pixels[(y * width + x) * 4];
                if ((grey < 128 ? 1 : 0) !== isBlack(x, y)) {
                    failures.push(`picture pixel ${x},${y} is ${grey}`);
                    break;
                }
            }
    }
} catch (error) {
    failures.push(error.message);
} finally {
    await browser.close();
    rmSync(scratch, { recursive: true, force: true });
}
for (const failure of failures)
    console.log(`FAIL ${basename(file)}: ${failure}`);
console.log(`${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);
