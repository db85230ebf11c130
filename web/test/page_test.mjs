// The web page in a real browser: each brush file of a table, chosen (or
// dropped) in the page opened from disk and served on 127.0.0.1, against the
// native command run on the same file (brushconv -- NAME, in the file's
// folder): the saved PBM is the command's bytes, the saved PNG decodes to
// its pixels, the picture drawn shows them, a file cut short is said to be,
// and a file the command refuses is refused in the page's words for it.
// Then names only a script's drop can give, the colours' contrast in either
// scheme, and the note of a reduced picture on a laptop's and a phone's
// screen.
//
//   node page_test.mjs PAGE NATIVE_BRUSHCONV EXAMPLE_BRUSH
//
// PAGE is the page's file, such as an installed brushconv.html, or a folder
// holding brushconv.html (an unpacked download) or index.html (the build's);
// CHROMIUM names the browser (/usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
    : [pageGiven, existsSync(join(pageGiven, 'brushconv.html')) ? 'brushconv.html' : 'index.html'];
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

// Each file, and for one the command converts, where the file runs out
// (the row the page names, of the height), or for one it refuses, what the
// page says instead.
const fixtures = [
    ['smiley.brush', readFileSync(example)],
    ['one pixel.brush', brush(1, 1, [0x00, 0x00])],
    ['odd-17x3.brush', brush(17, 3, randomData(17, 3))],
    ['odd-33x5.brush', brush(33, 5, randomData(33, 5))],
    ['pad-bits.brush', brush(9, 4, padded)],
    // Six rows of six bytes and four bytes of the seventh: 32 of its 40 pixels.
    ['cut-short.brush', brush(40, 20, randomData(40, 20), 16 + 40), { endsAt: 'row 7 of 20' }],
    ['cut-past-its-pbm.brush', brush(17, 40, randomData(17, 40), 16 + 4 * 30), { endsAt: 'row 31 of 40' }],
    // Only the last row's pad bits missing: every pixel is in the file.
    ['cut-in-last-pad.brush', brush(8, 2, [0x0f, 0xff, 0xa5])],
    ['trailing-bytes.brush', brush(17, 2, [...randomData(17, 2), 0x01, 0x00, 0xff, 0xff])],
    ['cut-in-ignored-bytes.brush', brush(8, 2, [], 9), { endsAt: 'row 1 of 2' }],
    ['header-only.brush', brush(100, 7, []), { endsAt: 'row 1 of 7' }],
    ['empty-0x0.brush', brush(0, 0, [])],
    ['no-rows-5x0.brush', brush(5, 0, [])],
    ['-dash-ñame.brush', brush(23, 2, randomData(23, 2))],
    ['large.brush', brush(4099, 3001, randomData(4099, 3001))],
    ['bad-magic-1.brush', Uint8Array.from([2, 0, 0, 1, 0, 1]),
     { says: 'bad-magic-1.brush: not a brush file (bad magic number 1)' }],
    ['bad-magic-2.brush', Uint8Array.from([1, 7, 0, 1, 0, 1]),
     { says: 'bad-magic-2.brush: not a brush file (bad magic number 2)' }],
    ['empty-file.brush', new Uint8Array(0), { says: 'empty-file.brush: not a brush file (bad magic number 1)' }],
    ['short-header.brush', Uint8Array.from([1, 0, 0]),
     { says: 'short-header.brush: truncated header: input ends inside the width or height' }],
];
const expectations = new Map(fixtures.map(([name, , expected]) => [name, expected || {}]));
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

    // Gives the page a file of the table, chosen or dropped; or bytes of
    // one dropped under another name.
    async function give(name, drop, bytes = null) {
        if (drop) {
            // As a drag from the desktop would: a drop event on the page.
            bytes = [...(bytes || readFileSync(join(files, name)))];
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
                const { endsAt, says } = expectations.get(name);
                if (expected.status !== 0) {
                    if (!says)
                        throw new Error(`the command refuses it: ${expected.stderr}`);
                    if (shown.state !== 'failed' || shown.status !== says)
                        failures.push(`status "${shown.status}" (${shown.state}), not "${says}"`);
                    if (shown.png || shown.pbm)
                        failures.push('a failed file offers something to save');
                    if (shown.pictureShown)
                        failures.push('a failed file shows a picture');
                } else {
                    if (says)
                        throw new Error('the command converts it');
                    const p = parsePbm(expected.stdout);
                    const size = `${name}: ${p.width} × ${p.height}` +
                                 (endsAt ? `, but the file ends at ${endsAt}; the rest is shown white` : '');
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
        const refusal = `${refusedName}: 65535 × 65535 is too large for this page, which takes up to 32768 × 32768 ` +
                        '(or as many pixels in another shape); the brushconv command converts it';
        if (shown.state !== 'failed' || shown.status !== refusal)
            failures.push(`status "${shown.status}" (${shown.state})`);
        if (shown.png || shown.pbm)
            failures.push('a refused file offers something to save');
        check(`${origin}: ${refusedName} refused`, failures);
    }

    const [, fromDisk] = origins[0];
    const smiley = readFileSync(example);
    const smileyPbm = spawnSync(native, [], { input: smiley }).stdout;

    // Names no file system holds, as a script's drop gives them: each
    // converts as any other, and the page shows it as given (a name longer
    // than 1024 characters cut there, as the command cuts one).
    const long = 'x'.repeat(6000000 - '.brush'.length) + '.brush';
    const strangeNames = [
        ['.', smiley, '.: 40 × 20', 'image'],
        ['..', smiley, '..: 40 × 20', 'image'],
        ['folder/smiley.brush', smiley, 'folder/smiley.brush: 40 × 20', 'folder_smiley'],
        ['-', smiley, '-: 40 × 20', '-'],
        ['6,000,000 characters', smiley, `${'x'.repeat(1024)}...: 40 × 20`, 'x'.repeat(200)],
        ['..', Uint8Array.from([0x50, 0x34]), '..: not a brush file (bad magic number 1)'],
        ['a/b', Uint8Array.from([1, 0, 0]), 'a/b: truncated header: input ends inside the width or height'],
    ];
    for (const [label, bytes, says, stem] of strangeNames) {
        const failures = [];
        try {
            const name = label === '6,000,000 characters' ? long : label;
            await page.goto(fromDisk);
            const shown = await give(name, true, bytes);
            if (shown.status !== says)
                failures.push(`status "${shown.status.slice(0, 2000)}" (${shown.state}), not "${says.slice(0, 2000)}"`);
            if (stem) {
                if (shown.state !== 'done')
                    failures.push(`ended ${shown.state}`);
                const pbm = await download(page, '#save-pbm');
                if (Buffer.compare(pbm.bytes, smileyPbm) !== 0)
                    failures.push("saved PBM differs from the command's");
                // The page names "." and ".." "image" and cuts a long name;
                // the browser itself turns a slash into "_".
                if (pbm.name !== `${stem}.pbm`)
                    failures.push(`PBM saved as "${pbm.name.slice(0, 300)}", not "${stem}.pbm"`);
            } else if (shown.state !== 'failed') {
                failures.push(`ended ${shown.state}`);
            }
        } catch (error) {
            failures.push(String(error.stack || error));
        }
        check(`dropped under the name ${label}`, failures);
    }

    // A file whose PBM is large enough for the worker to report its
    // progress: the bar is shown while it converts, and gone once done.
    {
        const failures = [];
        const side = 8192;
        const name = 'with-progress.brush';
        try {
            const header = Buffer.from([1, 0, side >> 8, side & 0xff, side >> 8, side & 0xff, ...Array(10).fill(0)]);
            writeFileSync(join(files, name), Buffer.concat([header, Buffer.alloc(rowBytes(side) * side, 0x5a)]));
            await page.goto(fromDisk);
            await page.evaluate(() => {
                // Shown at some moment: "hidden" taken away, or changed
                // while it was away.
                window.progressWasShown = false;
                const progress = document.getElementById('progress');
                new MutationObserver((records) => {
                    if (!progress.hidden || records.some((record) => record.oldValue === null))
                        window.progressWasShown = true;
                }).observe(progress, { attributeFilter: ['hidden'], attributeOldValue: true });
            });
            const shown = await give(name, false);
            if (shown.state !== 'done' || shown.status !== `${name}: ${side} × ${side}`)
                failures.push(`status "${shown.status}" (${shown.state})`);
            if (!(await page.evaluate(() => window.progressWasShown)))
                failures.push('the progress bar was never shown');
            if (shown.progressShown)
                failures.push('progress still shown when done');
        } catch (error) {
            failures.push(String(error.stack || error));
        }
        rmSync(join(files, name), { force: true });
        check(`${side} × ${side}: the progress bar shown while it converts`, failures);
    }

    // The converter's worker stopping with an error: for the file under way
    // the page says so and offers nothing; from a worker a newer file has
    // replaced, nothing changes. And the worker started when the page opens
    // first converts a whole picture of the largest side the page draws
    // (2048 × 2048), so that the browser has its code optimized before the
    // first file. A page of its own, whose workers the test can reach: those
    // given a file named "held-*" never get it, and the test ends them with
    // an error event when it chooses; and each worker's script ends with a
    // look at the picture its warm-up writes.
    {
        const failures = [];
        const hooked = await browser.newPage();
        try {
            await hooked.evaluateOnNewDocument(() => {
                const RealWorker = window.Worker;
                window.heldWorkers = {};
                window.Worker = class extends RealWorker {
                    postMessage(message, ...rest) {
                        if (message && /^held-/.test(message.name || '')) {
                            window.heldWorkers[message.name] = this;
                            return;
                        }
                        super.postMessage(message, ...rest);
                    }
                };
                const lookAtTheWarmUp = `;(() => {
                    const create = createBrushconv;
                    createBrushconv = async (options) => {
                        const module = await create(options);
                        const writeFile = module.FS.writeFile;
                        module.FS.writeFile = (path, data, more) => {
                            const side = (at) => (data[at] << 8) | data[at + 1];
                            self.warmUpPicture = { width: side(2), height: side(4), bytes: data.length };
                            return writeFile(path, data, more);
                        };
                        return module;
                    };
                })();`;
                const RealBlob = window.Blob;
                window.Blob = class extends RealBlob {
                    constructor(parts, options) {
                        super(options && options.type === 'text/javascript' ? [...parts, lookAtTheWarmUp] : parts,
                              options);
                    }
                };
            });
            await hooked.goto(fromDisk);
            const drop = (name) => hooked.evaluate((name, bytes) => {
                const transfer = new DataTransfer();
                transfer.items.add(new File([new Uint8Array(bytes)], name));
                document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true }));
            }, name, [...smiley]);
            const stop = (name) => hooked.evaluate((name) => window.heldWorkers[name].dispatchEvent(
                new ErrorEvent('error', { message: 'out of memory' })), name);
            const held = (name) => hooked.waitForFunction((name) => window.heldWorkers[name], { timeout: 30000 }, name);
            const shown = () => hooked.evaluate(() => ({
                state: document.querySelector('main').dataset.state,
                status: document.getElementById('status').textContent,
                offered: !document.getElementById('save-png').disabled || !document.getElementById('save-pbm').disabled,
            }));

            const rowBytes2048 = Math.ceil(2048 / 16) * 2;
            let warmUp = null;
            for (let tries = 0; !warmUp && tries < 300; ++tries) {
                for (const worker of hooked.workers())
                    warmUp = warmUp || await worker.evaluate(() => self.warmUpPicture || null).catch(() => null);
                if (!warmUp)
                    await new Promise((resolve) => setTimeout(resolve, 100));
            }
            if (!warmUp)
                failures.push('no warm-up seen');
            else if (warmUp.width !== 2048 || warmUp.height !== 2048 || warmUp.bytes < 16 + rowBytes2048 * 2048)
                failures.push(`the warm-up converts ${warmUp.width} × ${warmUp.height} in ${warmUp.bytes} bytes`);

            await drop('held-stopped.brush');
            await held('held-stopped.brush');
            await stop('held-stopped.brush');
            const stopped = await shown();
            const says = 'held-stopped.brush: the converter stopped (out of memory)';
            if (stopped.state !== 'failed' || stopped.status !== says)
                failures.push(`status "${stopped.status}" (${stopped.state}), not "${says}"`);
            if (stopped.offered)
                failures.push('a stopped conversion offers something to save');

            await drop('held-replaced.brush');
            await held('held-replaced.brush');
            await drop('smiley.brush');
            await hooked.waitForFunction(() => document.querySelector('main').dataset.state === 'done',
                                         { timeout: 120000 });
            await stop('held-replaced.brush');
            const after = await shown();
            if (after.state !== 'done' || after.status !== 'smiley.brush: 40 × 20' || !after.offered)
                failures.push(`after an old worker's error: status "${after.status}" (${after.state})`);
        } catch (error) {
            failures.push(String(error.stack || error));
        } finally {
            await hooked.close();
        }
        check('a worker stopped by an error, for the file under way and for one replaced; the warm-up', failures);
    }

    // Every text laid out against the colour behind it, at least 4.5:1, and
    // the focus ring, moved by the keyboard, at least 3:1 against the page
    // around it; each scheme, with a failure and with a reduced picture shown.
    const measureContrast = () => {
        const rgba = (text) => {
            const match = /^rgba?\(([^)]*)\)$/.exec(text);
            if (!match)
                return null;
            const [r, g, b, a = 1] = match[1].split(/[\s,/]+/).filter(Boolean).map(Number);
            return [r, g, b, a];
        };
        const luminance = ([r, g, b]) => {
            const linear = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
            return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
        };
        // Where no element has a background of its own, the scheme's canvas.
        const probe = document.createElement('div');
        probe.style.backgroundColor = 'Canvas';
        document.documentElement.append(probe);
        const canvasColour = rgba(getComputedStyle(probe).backgroundColor);
        probe.remove();
        // The colour behind an element: its own and its ancestors'
        // backgrounds, laid over one another down to the first opaque one.
        const behind = (element) => {
            const layers = [];
            for (let e = element; e; e = e.parentElement) {
                const colour = rgba(getComputedStyle(e).backgroundColor);
                if (colour && colour[3] > 0)
                    layers.push(colour);
                if (colour && colour[3] === 1)
                    break;
            }
            if (layers.length === 0 || layers[layers.length - 1][3] !== 1)
                layers.push(canvasColour);
            return layers.reduceRight((under, [r, g, b, a]) =>
                [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)], [0, 0, 0]);
        };
        const ratio = (colour, element) => {
            const under = behind(element);
            const [r, g, b, a] = rgba(colour) || [];
            if (a === undefined || under.some(Number.isNaN))
                return `colours unknown: ${colour} on ${under}`;
            const seen = [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
            const [light, dark] = [luminance(seen), luminance(under)].sort((x, y) => y - x);
            return (light + 0.05) / (dark + 0.05);
        };
        const texts = [...document.querySelectorAll('main, main *')].filter((e) =>
            e.getClientRects().length > 0 && !e.disabled &&
            ([...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()) ||
             e.matches('input[type="file"]')));
        const focused = document.activeElement;
        return {
            texts: texts.map((e) => [`${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}`,
                                     ratio(getComputedStyle(e).color, e)]),
            ring: focused && focused.matches(':focus-visible') && getComputedStyle(focused).outlineStyle !== 'none'
                ? [focused.id, ratio(getComputedStyle(focused).outlineColor, focused.parentElement)] : null,
        };
    };
    for (const scheme of ['light', 'dark']) {
        for (const [state, name] of [['failed', 'bad-magic-1.brush'], ['done', 'large.brush']]) {
            const failures = [];
            try {
                await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
                await page.goto(fromDisk);
                const shown = await give(name, false);
                if (shown.state !== state)
                    throw new Error(`ended ${shown.state}, not ${state}`);
                const { texts } = await page.evaluate(measureContrast);
                for (const [what, figure] of texts)
                    if (!(figure >= 4.5))
                        failures.push(`${what}: text at ${typeof figure === 'number' ? figure.toFixed(2) : figure}`);
                for (const shown of state === 'done' ? ['p#status', 'p#note', 'button#save-png'] : ['p#status'])
                    if (!texts.some(([what]) => what === shown))
                        failures.push(`${shown} was not measured`);
                // The chooser, then each save button where they are enabled.
                const stops = state === 'done' ? ['chooser', 'save-png', 'save-pbm'] : ['chooser'];
                await page.evaluate(() => document.activeElement && document.activeElement.blur());
                for (const stop of stops) {
                    await page.keyboard.press('Tab');
                    const { ring } = await page.evaluate(measureContrast);
                    if (!ring || ring[0] !== stop)
                        failures.push(`no focus ring on ${stop}: ${ring}`);
                    else if (!(ring[1] >= 3))
                        failures.push(`focus ring on ${stop} at ${typeof ring[1] === 'number' ? ring[1].toFixed(2) : ring[1]}`);
                }
            } catch (error) {
                failures.push(String(error.stack || error));
            }
            check(`${scheme} scheme, ${state}: text at least 4.5:1, focus ring at least 3:1`, failures);
        }
    }
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);

    // The note of a reduced picture is in sight as the page ends, unscrolled,
    // on a laptop's screen and a phone's.
    for (const [width, height] of [[1280, 800], [390, 844]]) {
        const failures = [];
        try {
            await page.setViewport({ width, height });
            await page.goto(fromDisk);
            const shown = await give('large.brush', false);
            if (!shown.note.startsWith('Shown reduced'))
                failures.push(`note "${shown.note}"`);
            const place = await page.evaluate(() => {
                const box = document.getElementById('note').getBoundingClientRect();
                return { top: box.top, bottom: box.bottom, left: box.left, right: box.right,
                         width: innerWidth, height: innerHeight, scrolled: scrollY };
            });
            if (place.scrolled !== 0 || place.top < 0 || place.left < 0 || place.bottom > place.height ||
                place.right > place.width)
                failures.push(`note at ${JSON.stringify(place)}`);
        } catch (error) {
            failures.push(String(error.stack || error));
        }
        check(`${width} × ${height}: the note of a reduced picture in sight`, failures);
    }

    // The page fits the window: no scrollbar while everything fits, the
    // footer's text set off from the window's edges as the page's text is,
    // and a small picture (wide, and tall) enlarged, but no further than the
    // window shows it and the footer whole. On a laptop's screen, a short
    // one and a phone's.
    writeFileSync(join(files, 'tall.brush'), brush(16, 48, randomData(16, 48)));
    for (const [width, height] of [[1280, 800], [1280, 600], [390, 844]]) {
        for (const name of [null, 'smiley.brush', 'tall.brush']) {
            const failures = [];
            try {
                await page.setViewport({ width, height });
                await page.goto(fromDisk);
                if (name)
                    await give(name, false);
                const place = await page.evaluate(() => {
                    const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
                    const picture = document.getElementById('picture');
                    return {
                        pageHeight: document.documentElement.scrollHeight, window: innerHeight,
                        footer: box('footer p'), heading: box('h1'),
                        picture: picture.hidden ? null : box('#picture'),
                        zoom: picture.hidden ? 0 : picture.clientWidth / picture.width,
                    };
                });
                if (place.pageHeight > place.window)
                    failures.push(`a scrollbar: the page is ${place.pageHeight} pixels high in a window of ${place.window}`);
                if (place.footer.left !== place.heading.left)
                    failures.push(`the footer's text begins at ${place.footer.left}, the page's at ${place.heading.left}`);
                if (place.window - place.footer.bottom < 8)
                    failures.push(`the footer's text ends ${place.window - place.footer.bottom} pixels above the window's bottom`);
                if (name && (!place.picture || place.picture.bottom > place.window))
                    failures.push(`the picture lies at ${JSON.stringify(place.picture)} in a window ${place.window} high`);
                if (name && !(place.zoom >= 2))
                    failures.push(`the small picture is shown at ${place.zoom} times its size`);
            } catch (error) {
                failures.push(String(error.stack || error));
            }
            check(`${width} × ${height}, ${name || 'no file'}: the page fits the window, footer and picture inside`,
                  failures);
        }
    }
} finally {
    await browser.close();
    process.kill(server.pid);
    rmSync(scratch, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
