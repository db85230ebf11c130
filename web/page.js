// The page: takes a chosen or dropped file, hands it to a worker, shows the
// picture and offers the PBM and the PNG for saving.
'use strict';

const byId = (id) => document.getElementById(id);
const main = document.querySelector('main');
const chooser = byId('chooser');
const status = byId('status');
const progress = byId('progress');
const canvas = byId('picture');
const note = byId('note');
const savePng = byId('save-png');
const savePbm = byId('save-pbm');

// The worker's code sits in the page itself: a page opened from disk may not
// start a worker from a file beside it, but may from a Blob of its own text.
const workerUrl = URL.createObjectURL(
    new Blob([byId('converter').textContent], { type: 'text/javascript' }));

// Each file gets a fresh worker; the next one is started ahead, so that its
// converter is compiled before the file arrives.
let spare = new Worker(workerUrl);
spare.postMessage({ warm: true });
let job = null;
const saved = { png: null, pbm: null };
let baseName = '';

function setState(state) {
    main.dataset.state = state;
}

function stopJob() {
    if (job)
        job.terminate();
    job = null;
}

function forget(kind) {
    if (saved[kind])
        URL.revokeObjectURL(saved[kind]);
    saved[kind] = null;
}

function offer(kind, blob) {
    forget(kind);
    const button = kind === 'png' ? savePng : savePbm;
    if (blob)
        saved[kind] = URL.createObjectURL(blob);
    button.disabled = !blob;
}

function showProgress(text, done, total) {
    progress.hidden = false;
    if (total) {
        progress.max = total;
        progress.value = done;
    } else {
        progress.removeAttribute('value');
    }
    progress.textContent = text;
    progress.setAttribute('aria-label', text);
}

// A name is shown whole up to this many characters, and beyond it cut and
// marked with "...", as the command shows a name: a script can give a
// dropped file a name of millions of characters.
const SHOWN_MOST = 1024;

function shownName(name) {
    if (name.length <= SHOWN_MOST)
        return name;
    let cut = SHOWN_MOST;
    // Not between the two halves of a character outside the BMP.
    if (/[\udc00-\udfff]/.test(name[cut]))
        --cut;
    return `${name.slice(0, cut)}...`;
}

// The name a saved file takes: the brush file's, its ".brush" turned into
// the new type's, at most 200 characters; a name that would be only dots
// ("." and "..") or nothing becomes "image".
function savedStem(name) {
    let stem = name.replace(/\.brush$/i, '').slice(0, 200);
    if (/[\ud800-\udbff]$/.test(stem))
        stem = stem.slice(0, -1);
    return /^\.*$/.test(stem) ? 'image' : stem;
}

// The chooser names the file shown, however it came (chosen, dropped, or
// handed over from the desktop), rather than "No file chosen" or the file
// chosen before. A browser that cannot be given files keeps its text.
function nameInChooser(file) {
    if (chooser.files && chooser.files[0] === file)
        return;
    try {
        const transfer = new DataTransfer();
        transfer.items.add(file);
        chooser.files = transfer.files;
    } catch {
        // Only the chooser's own text is lost.
    }
}

function open(file) {
    nameInChooser(file);
    stopJob();
    offer('png', null);
    offer('pbm', null);
    canvas.hidden = true;
    note.hidden = true;
    note.textContent = '';
    savePng.textContent = 'Save PNG';
    baseName = savedStem(file.name);
    const name = shownName(file.name);
    status.textContent = `${name}: converting…`;
    setState('working');
    performance.clearMarks();
    performance.mark('brushconv:file');
    if (file.size >= 1 << 21)
        showProgress('reading the file');
    else
        progress.hidden = true;

    const worker = spare;
    spare = new Worker(workerUrl);
    job = worker;
    worker.onmessage = ({ data }) => {
        if (job === worker)
            handle(name, data);
    };
    worker.onerror = (event) => {
        event.preventDefault();
        if (job !== worker)
            return;
        fail(`${name}: the converter stopped (${event.message || 'no reason given'})`);
    };
    worker.postMessage({ file, name });
}

function fail(message) {
    stopJob();
    offer('png', null);
    offer('pbm', null);
    progress.hidden = true;
    status.textContent = message;
    setState('failed');
}

function handle(name, data) {
    switch (data.type) {
    case 'progress':
        showProgress(data.phase, data.done, data.total);
        break;
    case 'failed':
        fail(data.message);
        break;
    case 'pbm':
        performance.mark('brushconv:pbm', { detail: { conversionMs: data.conversionMs } });
        status.textContent = `${name}: ${data.width} × ${data.height}`;
        if (data.firstMissing < data.height) {
            status.textContent += `, but the file ends at row ${data.firstMissing + 1} of ${data.height}; ` +
                'the rest is shown white';
        }
        offer('pbm', data.pbm);
        if (data.width > 0 && data.height > 0) {
            savePng.textContent = 'Save PNG (making it…)';
        } else {
            savePng.textContent = 'Save PNG (none for an empty image)';
        }
        break;
    case 'picture':
        draw(data, name);
        performance.mark('brushconv:picture');
        break;
    case 'png':
        performance.mark('brushconv:png');
        if (data.png)
            savePng.textContent = 'Save PNG';
        offer('png', data.png);
        progress.hidden = true;
        stopJob();
        setState('done');
        break;
    }
}

function draw(shown, name) {
    if (shown.width === 0 || shown.height === 0) {
        note.textContent = 'The image is empty: there is nothing to draw.';
        note.hidden = false;
        return;
    }
    canvas.width = shown.width;
    canvas.height = shown.height;
    canvas.getContext('2d').putImageData(new ImageData(shown.pixels, shown.width, shown.height), 0, 0);
    canvas.setAttribute('aria-label', `the picture in ${name}`);
    if (shown.scale === 1) {
        // Small pictures are enlarged by whole steps, pixels kept square, no
        // further than the window shows the page whole: the picture's frame
        // begins where it does, and below it stay its border, the page's
        // bottom padding and the footer.
        const frame = canvas.parentElement;
        const room = Math.max(1, frame.clientWidth - 2);
        const below = 2 + parseFloat(getComputedStyle(frame).marginBottom) +
            parseFloat(getComputedStyle(main).paddingBottom) + document.querySelector('footer').offsetHeight;
        const height = innerHeight - (frame.getBoundingClientRect().top + scrollY) - below;
        const zoom = Math.max(1, Math.min(Math.floor(room / shown.width), Math.floor(height / shown.height)));
        canvas.style.width = `${shown.width * zoom}px`;
        canvas.classList.add('sharp');
    } else {
        canvas.style.width = '';
        canvas.classList.remove('sharp');
        note.textContent = `Shown reduced to ${shown.width} × ${shown.height} (1/${shown.scale} of each side); ` +
            'the PNG and PBM are full size.';
        note.hidden = false;
    }
    canvas.hidden = false;
}

function save(kind) {
    if (!saved[kind])
        return;
    const link = document.createElement('a');
    link.href = saved[kind];
    link.download = `${baseName}.${kind}`;
    link.click();
}

savePng.addEventListener('click', () => save('png'));
savePbm.addEventListener('click', () => save('pbm'));
chooser.addEventListener('change', () => {
    if (chooser.files.length > 0)
        open(chooser.files[0]);
});

// A file dropped anywhere on the page.
document.addEventListener('dragover', (event) => {
    event.preventDefault();
    main.classList.add('dropping');
});
document.addEventListener('dragleave', (event) => {
    if (!event.relatedTarget)
        main.classList.remove('dropping');
});
document.addEventListener('drop', (event) => {
    event.preventDefault();
    main.classList.remove('dropping');
    const files = event.dataTransfer && event.dataTransfer.files;
    if (files && files.length > 0)
        open(files[0]);
});

// A file opened from the desktop: the launcher that the desktop entry runs
// makes a private copy of this page with the file's bytes and name, in
// base64, in an element of their own (a page opened from disk may not read
// a file it is merely told the name of). Base64 keeps any name or byte from
// being read as markup.
const opened = byId('opened');
if (opened) {
    const decoded = (text) => fetch(`data:application/octet-stream;base64,${text}`).then((r) => r.arrayBuffer());
    Promise.all([decoded(opened.textContent.trim()), decoded(opened.dataset.name || '')])
        .then(([bytes, name]) => open(new File([bytes], new TextDecoder().decode(name) || 'opened.brush')))
        .catch((error) => fail(`The file opened could not be read (${error.message})`));
}
