// The web page in a real browser: each brush file of a table, chosen (or
// dropped) in the page opened from disk and served on 127.0.0.1, against the
// native command run on the same file with the same argument
// (brushconv -- NAME, in the file's folder): the saved PBM is the command's
// bytes, the saved PNG decodes to its pixels, the picture drawn shows them,
// and a file the command refuses shows the command's own report.
//
//   node page_test.mjs PAGE NATIVE_BRUSHCONV EXAMPLE_BRUSH
//
// PAGE is the page's file, such as an installed brushconv.html, or a folder
// holding index.html; CHROMIUM names the browser (/usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { inflateSync } from 'node:zlib';
import { launchBrowser } from './browser.mjs';

const [pageGiven, native, example] = process.argv.slice(2).map((p) => p && resolve(p));
if (!example) {
    console.error('usage: node page_test.mjs PAGE NATIVE_BRUSHCONV EXAMPLE_BRUSH');
    process.exit(2);
}
const [pageFolder, pageName] = pageGiven.endsWith('.html') ? [dirname(pageGiven), basename(pageGiven)]
                                                           : [pageGiven, 'index.html'];
const scratch = mkdtempSync(join(tmpdir(), 'brushconv-page-'));
const files = join(scratch, 'files');
const downloads = join(scratch, 'downloads');
spawnSync('mkdir', [files, downloads]);

// A seeded generator: the same fixtures on every run.
let seed = 12345;
const random = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 16) & 0xff;

function brush(width, height, data, cut = Infinity) {
    const header = [1, 0, width >> 8, width & 0xff, height >> 8, height & 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
    return Uint8Array.from([...header, ...data]).subarray(0, cut);
}
const rowBytes = (width) => Math.ceil(width / 16) * 2;
const randomData = (width, height) => Array.from({ length: rowBytes(width) * height }, random);

// Black pixels with every pad bit set: pad bits must not show.
const padded = [];
for (let row = 0; row < 4; ++row)
    padded.push(0x00, 0x7f);

const fixtures = [
    ['smiley.brush', readFileSync(example)],
    ['one pixel.brush', brush(1, 1, [0x00, 0x00])],
    ['odd-17x3.brush', brush(17, 3, randomData(17, 3))],
    ['odd-33x5.brush', brush(33, 5, randomData(33, 5))],
    ['pad-bits.brush', brush(9, 4, padded)],
    ['cut-short.brush', brush(40, 20, randomData(40, 20), 16 + 40)],
    ['cut-past-its-pbm.brush', brush(17, 40, randomData(17, 40), 16 + 4 * 30)],
    ['trailing-bytes.brush', brush(17, 2, [...randomData(17, 2), 0x01, 0x00, 0xff, 0xff])],
    ['cut-in-ignored-bytes.brush', brush(8, 2, [], 9)],
    ['header-only.brush', brush(100, 7, [])],
    ['empty-0x0.brush', brush(0, 0, [])],
    ['no-rows-5x0.brush', brush(5, 0, [])],
    ['-dash-ñame.brush', brush(23, 2, randomData(23, 2))],
    ['large.brush', brush(4099, 3001, randomData(4099, 3001))],
    ['bad-magic-1.brush', Uint8Array.from([2, 0, 0, 1, 0, 1])],
    ['bad-magic-2.brush', Uint8Array.from([1, 7, 0, 1, 0, 1])],
    ['empty-file.brush', new Uint8Array(0)],
    ['short-header.brush', Uint8Array.from([1, 0, 0])],
];
for (const [name, bytes] of fixtures)
    writeFileSync(join(files, name), bytes);
// Larger than the page takes: refused in its own words, nothing to save.
const refusedName = 'too-large.brush';
writeFileSync(join(files, refusedName), brush(65535, 65535, []));

let passed = 0;
let failed = 0;
function check(label, failures) {
    if (failures.length === 0) {
        ++passed;
        console.log(`ok    ${label}`);
    } else {
        ++failed;
        console.log(`FAIL  ${label}\n        ${failures.join('\n        ')}`);
    }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
    for (let k = 0; k < 8; ++k)
        n = n & 1 ? 0xedb88320 ^ (n >>> 1) : n >>> 1;
    return n >>> 0;
});
function crc32(bytes) {
    let crc = 0xffffffff;
    for (const byte of bytes)
        crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
    return (crc ^ 0xffffffff) >>> 0;
}

// The PNG's rows, each as packed 1-bit grey, after checking every chunk's
// CRC and a header for 1-bit grey without interlacing; throws otherwise.
function pngRows(png) {
    if (png.subarray(0, 8).toString('latin1') !== '\x89PNG\r\n\x1a\n')
        throw new Error('no PNG signature');
    let at = 8;
    let header = null;
    const data = [];
    for (;;) {
        const length = png.readUInt32BE(at);
        const type = png.toString('latin1', at + 4, at + 8);
        const body = png.subarray(at + 8, at + 8 + length);
        if (png.readUInt32BE(at + 8 + length) !== crc32(png.subarray(at + 4, at + 8 + length)))
            throw new Error(`bad CRC in ${type}`);
        at += 12 + length;
        if (type === 'IHDR')
            header = body;
        else if (type === 'IDAT')
            data.push(body);
        else if (type === 'IEND')
            break;
    }
    const width = header.readUInt32BE(0);
    const height = header.readUInt32BE(4);
    if ([...header.subarray(8)].join() !== '1,0,0,0,0')
        throw new Error(`not 1-bit grey: ${[...header.subarray(8)]}`);
    const raw = inflateSync(Buffer.concat(data));
    const stride = Math.ceil(width / 8) + 1;
    if (raw.length !== stride * height)
        throw new Error(`${raw.length} bytes of rows, not ${stride * height}`);
    const rows = [];
    for (let y = 0; y < height; ++y) {
        if (raw[y * stride] !== 0)
            throw new Error(`row ${y} uses filter ${raw[y * stride]}`);
        rows.push(raw.subarray(y * stride + 1, (y + 1) * stride));
    }
    return { width, height, rows };
}

function parsePbm(pbm) {
    const match = /^P4\n(\d+) (\d+)\n/.exec(pbm.toString('latin1', 0, 32));
    const width = Number(match[1]);
    const height = Number(match[2]);
    return { width, height, offset: match[0].length, stride: Math.ceil(width / 8) };
}

const isBlack = (pbm, p, x, y) => (pbm[p.offset + y * p.stride + (x >> 3)] >> (7 - (x & 7))) & 1;

// Where the PNG's pixels differ from the PBM's: PNG grey 0 is black, PBM 1.
function comparePng(png, pbm) {
    const p = parsePbm(pbm);
    const image = pngRows(png);
    if (image.width !== p.width || image.height !== p.height)
        return [`PNG is ${image.width} × ${image.height}, not ${p.width} × ${p.height}`];
    for (let y = 0; y < p.height; ++y)
        for (let x = 0; x < p.width; ++x) {
            const white = (image.rows[y][x >> 3] >> (7 - (x & 7))) & 1;
            if (white === isBlack(pbm, p, x, y))
                return [`PNG pixel ${x},${y} differs`];
        }
    return [];
}

// The pixels of an RGBA picture at full size against the PBM's.
function compareRgba(rgba, width, height, pbm, what) {
    const p = parsePbm(pbm);
    if (width !== p.width || height !== p.height)
        return [`${what} is ${width} × ${height}, not ${p.width} × ${p.height}`];
    for (let y = 0; y < height; ++y)
        for (let x = 0; x < width; ++x) {
            const grey = rgba[(y * width + x) * 4];
            if ((grey < 128 ? 1 : 0) !== isBlack(pbm, p, x, y))
                return [`${what} pixel ${x},${y} is ${grey}`];
        }
    return [];
}

// A promise that fails after some seconds, rather than wait for ever.
function within(seconds, what, start) {
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`${what} within ${seconds} s`)), seconds * 1000);
        start((value) => {
            clearTimeout(timer);
            resolve(value);
        });
    });
}

const browser = await launchBrowser(scratch);
const server = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', pageFolder],
                     { stdio: ['ignore', 'pipe', 'ignore'] });
try {
    const port = await new Promise((ready, fail) => {
        let text = '';
        server.stdout.on('data', (piece) => {
            text += piece;
            const match = /port (\d+)/.exec(text);
            if (match)
                ready(match[1]);
        });
        server.on('exit', () => fail(new Error('the static server stopped')));
    });

    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
    // Each download's end, waited for from the moment it begins: a small one
    // may end before whoever started it hears that it began.
    let nextDownload = null;
    const endings = new Map();
    cdp.on('Browser.downloadWillBegin', ({ guid, suggestedFilename }) => {
        const ended = within(60, 'a download never ended', (done) => endings.set(guid, done));
        nextDownload?.({ guid, suggestedFilename, ended });
    });
    cdp.on('Browser.downloadProgress', ({ guid, state }) => {
        if (state === 'completed' || state === 'canceled')
            endings.get(guid)?.(state);
    });
    async function download(page, selector) {
        const begun = within(30, `no download from ${selector}`, (found) => { nextDownload = found; });
        await page.click(selector);
        const { guid, suggestedFilename, ended } = await begun;
        const state = await ended;
        if (state !== 'completed')
            throw new Error(`download ${state}`);
        return { name: suggestedFilename, bytes: readFileSync(join(downloads, guid)) };
    }

    const page = await browser.newPage();
    const origins = [['from disk', pathToFileURL(join(pageFolder, pageName)).href],
                     ['served', `http://127.0.0.1:${port}/${encodeURIComponent(pageName)}`]];

    async function give(name, drop) {
        if (drop) {
            // As a drag from the desktop would: a drop event on the page.
            const bytes = [...readFileSync(join(files, name))];
            await page.evaluate((name, bytes) => {
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(bytes)], name));
                document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
            }, name, bytes);
        } else {
            const chooser = await page.$('#chooser');
            await chooser.uploadFile(join(files, name));
        }
        await page.waitForFunction(() => ['done', 'failed'].includes(document.querySelector('main').dataset.state),
                                   { timeout: 120000 });
        return page.evaluate(() => ({
            state: document.querySelector('main').dataset.state,
            status: document.getElementById('status').textContent,
            png: !document.getElementById('save-png').disabled,
            pbm: !document.getElementById('save-pbm').disabled,
            note: document.getElementById('note').hidden ? '' : document.getElementById('note').textContent,
            // Laid out at all: the page's own styles could undo "hidden".
            pictureShown: document.getElementById('picture').getClientRects().length > 0,
            progressShown: document.getElementById('progress').getClientRects().length > 0,
        }));
    }

    for (const [origin, url] of origins) {
        const cases = [...fixtures.map(([name]) => [name, false]), ['smiley.brush', true]];
        for (const [name, drop] of cases) {
            const failures = [];
            try {
                await page.goto(url);
                const expected = spawnSync(native, ['--', name], { cwd: files, maxBuffer: 1 << 30 });
                if (expected.error || expected.status === null)
                    throw new Error(`the command did not run: ${expected.error || expected.signal}`);
                const shown = await give(name, drop);
                const stem = name.replace(/\.brush$/, '');
                if (expected.status !== 0) {
                    const report = expected.stderr.toString().trim();
                    if (shown.state !== 'failed' || shown.status !== report)
                        failures.push(`status "${shown.status}" (${shown.state}), not the command's "${report}"`);
                    if (shown.png || shown.pbm)
                        failures.push('a failed file offers something to save');
                    if (shown.pictureShown)
                        failures.push('a failed file shows a picture');
                } else {
                    const p = parsePbm(expected.stdout);
                    const size = `${name}: ${p.width} × ${p.height}`;
                    if (shown.state !== 'done' || shown.status !== size)
                        failures.push(`status "${shown.status}" (${shown.state}), not "${size}"`);
                    if (shown.progressShown)
                        failures.push('progress still shown when done');
                    if (shown.pictureShown !== (p.width > 0 && p.height > 0))
                        failures.push(`picture ${shown.pictureShown ? 'shown' : 'not shown'} for ${p.width} × ${p.height}`);
                    const pbm = await download(page, '#save-pbm');
                    if (pbm.name !== `${stem}.pbm`)
                        failures.push(`PBM saved as "${pbm.name}"`);
                    if (Buffer.compare(pbm.bytes, expected.stdout) !== 0)
                        failures.push(`saved PBM (${pbm.bytes.length} bytes) differs from the command's ` +
                                      `(${expected.stdout.length} bytes)`);
                    if (p.width === 0 || p.height === 0) {
                        if (shown.png)
                            failures.push('a PNG offered for an empty image');
                    } else {
                        const png = await download(page, '#save-png');
                        if (png.name !== `${stem}.png`)
                            failures.push(`PNG saved as "${png.name}"`);
                        failures.push(...comparePng(png.bytes, expected.stdout));
                        const small = Math.max(p.width, p.height) <= 2048;
                        // The browser's own decoder, and the picture drawn.
                        const seen = await page.evaluate(async (pngBytes, small) => {
                            const canvas = document.getElementById('picture');
                            const result = { width: canvas.width, height: canvas.height, hidden: canvas.hidden };
                            if (!small)
                                return result;
                            const picture = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
                            result.drawn = [...picture.data];
                            const bitmap = await createImageBitmap(new Blob([new Uint8Array(pngBytes)]));
                            const decoder = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
                            decoder.drawImage(bitmap, 0, 0);
                            result.decoded = [...decoder.getImageData(0, 0, bitmap.width, bitmap.height).data];
                            result.decodedWidth = bitmap.width;
                            result.decodedHeight = bitmap.height;
                            return result;
                        }, small ? [...png.bytes] : [], small);
                        if (seen.hidden)
                            failures.push('no picture shown');
                        if (small) {
                            failures.push(...compareRgba(seen.drawn, seen.width, seen.height, expected.stdout, 'picture'));
                            failures.push(...compareRgba(seen.decoded, seen.decodedWidth, seen.decodedHeight,
                                                         expected.stdout, 'PNG as the browser decodes it'));
                        } else {
                            const scale = 2 ** Math.ceil(Math.log2(Math.max(p.width, p.height) / 2048));
                            const reduced = [Math.ceil(p.width / scale), Math.ceil(p.height / scale)];
                            if (seen.width !== reduced[0] || seen.height !== reduced[1])
                                failures.push(`picture drawn at ${seen.width} × ${seen.height}, not ${reduced.join(' × ')}`);
                            if (!shown.note.includes(`reduced to ${reduced.join(' × ')}`))
                                failures.push(`no note of the reduction: "${shown.note}"`);
                        }
                    }
                }
            } catch (error) {
                failures.push(String(error.stack || error));
            }
            check(`${origin}${drop ? ', dropped' : ''}: ${name}`, failures);
        }

        const failures = [];
        await page.goto(url);
        const shown = await give(refusedName, false);
        if (shown.state !== 'failed' || !shown.status.startsWith(`${refusedName}: 65535 × 65535 is too large for this page`))
            failures.push(`status "${shown.status}" (${shown.state})`);
        if (shown.png || shown.pbm)
            failures.push('a refused file offers something to save');
        check(`${origin}: ${refusedName} refused`, failures);
    }
} finally {
    await browser.close();
    process.kill(server.pid);
    rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
