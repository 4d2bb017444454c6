"""What a person sees on the dashboard, read out of the DOM of a tab (`browser.Tab`)."""
import json

# Only what is shown counts: a hidden element reads as None.
READ_TILES = """(() => {
  const shown = e => e && !e.hidden && e.offsetParent !== null ? e.textContent : null;
  return [...document.querySelectorAll('#tiles .tile')].map(t => ({
    slot: t.dataset.slot, state: t.dataset.state,
    classes: [...t.classList],
    label: shown(t.querySelector('.label')), port: shown(t.querySelector('.port')),
    word: shown(t.querySelector('.word')), progress: shown(t.querySelector('.progress')),
    bar: shown(t.querySelector('.bar')) === null ? null : t.querySelector('.bar').value,
    outcome: shown(t.querySelector('.outcome')), reason: shown(t.querySelector('.reason')),
    serial: shown(t.querySelector('.serial')), note: shown(t.querySelector('.note')),
    buttons: [...t.querySelectorAll('button')].filter(b => !b.hidden && b.offsetParent !== null)
               .map(b => b.textContent),
    enabled: [...t.querySelectorAll('button')].filter(b => !b.hidden && !b.disabled).map(b => b.textContent),
    colour: getComputedStyle(t).borderLeftColor,
    wordSize: parseFloat(getComputedStyle(t.querySelector('.word')).fontSize),
  }));
})()"""

READ_COUNTERS = """(() => Object.fromEntries(['passed', 'failed', 'suspect', 'rate', 'records-waiting']
  .map(k => [k, document.getElementById('count-' + k).textContent])))()"""

READ_RECORDS = """[...document.querySelectorAll('#records-body tr:not(.none)')].map(tr =>
  [...tr.querySelectorAll('td')].map(td => td.textContent))"""

READ_CHART = """[...document.querySelectorAll('#chart .point')].map(g => ({
  passed: g.classList.contains('passed'), failed: g.classList.contains('failed'),
  circle: g.querySelector('circle') !== null, cross: g.querySelector('path') !== null,
  x: g.getBoundingClientRect().left, y: g.getBoundingClientRect().top,
  title: g.querySelector('title').textContent}))"""

READ_BANNER = "(() => { const b = document.getElementById('banner'); return b.hidden ? null : b.textContent; })()"


def tiles(tab):
    return tab.js(READ_TILES)


def tile(tab, label):
    for t in tiles(tab):
        if t["slot"] == label:
            return t
    raise AssertionError("no tile for slot %s" % label)


def counters(tab):
    return tab.js(READ_COUNTERS)


def records(tab):
    return tab.js(READ_RECORDS)


def chart(tab):
    return tab.js(READ_CHART)


def banner(tab):
    return tab.js(READ_BANNER)


def rendered(tab):
    """How many snapshots the page has drawn."""
    return int(tab.js("document.body.dataset.rendered || '0'"))


def wait_rendered(tab, more_than=0, timeout=10):
    tab.wait("document.body !== null && Number(document.body.dataset.rendered || '0') > %d" % more_than, timeout, "a snapshot drawn")


def elements_inside(tab, selector, tags):
    """How many elements of these tags are inside the elements that `selector` names."""
    return tab.js("[...document.querySelectorAll(%s)].reduce((n, e) => n + e.querySelectorAll(%s).length, 0)"
                  % (json.dumps(selector), json.dumps(",".join(tags))))
