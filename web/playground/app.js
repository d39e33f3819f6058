// The playground: runs a description through POST /kestrune/preview and shows the answer in
// panels. Plain browser script, no framework; every request goes to this page's own origin.
'use strict';

(function () {
  const PREVIEW_PATH = '/kestrune/preview';
  const HISTORY_KEY = 'kestrune.playground.history';
  const HISTORY_LIMIT = 20;

  const EXAMPLES = [
    {
      name: 'GET with a variable placeholder',
      config: {
        url: 'http://127.0.0.1:26580/orders/${orderId}',
        method: 'GET',
        headers: { Accept: 'application/json' },
        paramList: [{ name: 'status' }],
      },
      variables: { '#project': 'demo', orderId: 'A-1001' },
    },
    {
      name: 'POST with a script placeholder (moment, lodash)',
      config: {
        url: 'http://127.0.0.1:26580/reports',
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: {
          day: '{#moment("2021-03-04").add(${days}, "days").format("YYYY-MM-DD")#}',
          total: '{#_.sum(${amounts})#}',
        },
      },
      variables: { '#project': 'demo', days: 2, amounts: [3, 4, 5] },
    },
    {
      name: 'errorMapping: a 404 becomes a BPMN error',
      config: {
        url: 'http://127.0.0.1:26580/missing/${id}',
        method: 'GET',
        errorMapping: [{ status: '404', errorCode: 'NOT_FOUND' }],
      },
      variables: { '#project': 'demo', id: 7 },
    },
  ];

  const $ = (id) => document.getElementById(id);
  const fields = {
    config: $('config'),
    variables: $('variables'),
    elementId: $('element-id'),
    send: $('send'),
  };
  const panels = {
    outcome: $('outcome'),
    request: $('request'),
    response: $('response'),
    params: $('params'),
    rendered: $('rendered'),
    timings: $('timings'),
  };
  let running = false;

  // --- JSON checking with the position of the first error --------------------------------

  // Throws {message, offset} at the first fault; a plain recursive-descent reader, so that the
  // position does not depend on the browser's own error texts.
  function checkJson(text) {
    let i = 0;
    const fail = (message) => {
      throw { message: message, offset: i };
    };
    const space = () => {
      while (i < text.length && ' \t\n\r'.indexOf(text[i]) >= 0) i++;
    };
    const shown = () => (i < text.length ? "'" + text[i] + "'" : 'end of input');
    const literal = (word) => {
      if (text.substr(i, word.length) !== word) fail('unexpected ' + shown());
      i += word.length;
    };
    const string = () => {
      i++; // opening quote
      while (i < text.length) {
        const c = text[i];
        if (c === '"') {
          i++;
          return;
        }
        if (c === '\\') {
          i++;
          const e = text[i];
          if (e === 'u') {
            if (!/^[0-9a-fA-F]{4}$/.test(text.substr(i + 1, 4))) fail('bad \\u escape');
            i += 5;
          } else if ('"\\/bfnrt'.indexOf(e) >= 0 && e !== undefined) {
            i++;
          } else {
            fail('bad escape in string');
          }
        } else if (c < ' ') {
          fail('control character in string');
        } else {
          i++;
        }
      }
      fail('unterminated string');
    };
    const number = () => {
      const m = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(i));
      if (!m || m[0] === '-' || m[0] === '') fail('unexpected ' + shown());
      i += m[0].length;
    };
    const value = () => {
      space();
      const c = text[i];
      if (c === '{') {
        i++;
        space();
        if (text[i] === '}') {
          i++;
          return;
        }
        for (;;) {
          space();
          if (text[i] !== '"') fail('expected a member name, found ' + shown());
          string();
          space();
          if (text[i] !== ':') fail("expected ':', found " + shown());
          i++;
          value();
          space();
          if (text[i] === ',') {
            i++;
            continue;
          }
          if (text[i] === '}') {
            i++;
            return;
          }
          fail("expected ',' or '}', found " + shown());
        }
      }
      if (c === '[') {
        i++;
        space();
        if (text[i] === ']') {
          i++;
          return;
        }
        for (;;) {
          value();
          space();
          if (text[i] === ',') {
            i++;
            continue;
          }
          if (text[i] === ']') {
            i++;
            return;
          }
          fail("expected ',' or ']', found " + shown());
        }
      }
      if (c === '"') return string();
      if (c === 't') return literal('true');
      if (c === 'f') return literal('false');
      if (c === 'n') return literal('null');
      if (c === '-' || (c >= '0' && c <= '9')) return number();
      fail('unexpected ' + shown());
    };
    value();
    space();
    if (i < text.length) fail('unexpected ' + shown() + ' after the value');
  }

  function lineAndColumn(text, offset) {
    const before = text.slice(0, offset);
    const line = before.split('\n').length;
    const column = offset - before.lastIndexOf('\n');
    return { line: line, column: column };
  }

  // The field's value, or undefined after showing its error; empty optional fields give null.
  function readJson(field, errorBox, optional) {
    const text = field.value;
    errorBox.hidden = true;
    errorBox.textContent = '';
    field.removeAttribute('aria-invalid');
    if (optional && text.trim() === '') return { value: null };
    try {
      checkJson(text);
    } catch (err) {
      const at = lineAndColumn(text, err.offset);
      errorBox.textContent =
        'JSON error at line ' + at.line + ', column ' + at.column + ': ' + err.message;
      errorBox.dataset.line = String(at.line);
      errorBox.dataset.column = String(at.column);
      errorBox.hidden = false;
      field.setAttribute('aria-invalid', 'true');
      return undefined;
    }
    return { value: JSON.parse(text) };
  }

  // --- building the request --------------------------------------------------------------

  function currentFields() {
    return {
      config: fields.config.value,
      variables: fields.variables.value,
      elementId: fields.elementId.value,
      send: fields.send.checked,
    };
  }

  // The body for the preview route, or undefined when a field holds no valid JSON.
  function buildBody() {
    const config = readJson(fields.config, $('config-error'), false);
    const variables = readJson(fields.variables, $('variables-error'), true);
    if (!config || !variables) return undefined;
    const body = { config: config.value };
    if (variables.value !== null) body.variables = variables.value;
    const elementId = fields.elementId.value.trim();
    if (elementId !== '') body.elementId = elementId;
    body.send = fields.send.checked;
    return body;
  }

  // --- drawing ---------------------------------------------------------------------------

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const key of Object.keys(attrs)) {
        if (key === 'text') node.textContent = attrs[key];
        else if (key === 'className') node.className = attrs[key];
        else node.setAttribute(key, attrs[key]);
      }
    }
    for (const child of children || []) {
      if (child !== null && child !== undefined) node.append(child);
    }
    return node;
  }

  function pretty(value) {
    return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  }

  // A scrollable block; focusable so that the keyboard can scroll it.
  function block(text, label) {
    return el('pre', { tabindex: '0', 'aria-label': label, text: text });
  }

  // A body as text, indented when it is JSON.
  function bodyText(text) {
    if (typeof text !== 'string') return pretty(text);
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch (e) {
      return text;
    }
  }

  function fill(panel, nodes) {
    panel.replaceChildren.apply(panel, nodes);
  }

  function emptyPanel(panel, text) {
    fill(panel, [el('p', { className: 'empty', text: text })]);
  }

  function headerTable(headers, caption) {
    const names = Object.keys(headers || {});
    if (names.length === 0) return el('p', { className: 'empty', text: 'No headers.' });
    const rows = names.map((name) =>
      el('tr', null, [el('th', { scope: 'row', text: name }), el('td', { text: String(headers[name]) })])
    );
    return el('table', null, [
      el('caption', { className: 'sub', text: caption }),
      el('tbody', null, rows),
    ]);
  }

  const KIND_WORDS = { complete: 'Complete', fail: 'Fail', error: 'BPMN error' };

  function showOutcome(answer) {
    const panel = panels.outcome;
    const nodes = [];
    const outcome = answer.outcome;
    if (!outcome) {
      panel.className = 'outcome held';
      nodes.push(el('p', { className: 'kind', text: 'Not sent' }));
      nodes.push(el('p', { text: 'The call was held back (Make the call is off): no outcome.' }));
    } else {
      panel.className = 'outcome ' + outcome.kind;
      panel.dataset.kind = outcome.kind;
      nodes.push(el('p', { className: 'kind', text: KIND_WORDS[outcome.kind] || outcome.kind }));
      if (outcome.errorCode !== undefined) {
        nodes.push(el('p', null, [el('strong', { text: 'Error code: ' }), el('code', { text: outcome.errorCode })]));
      }
      if (outcome.message !== undefined) {
        nodes.push(el('p', null, [el('strong', { text: 'Message: ' })]));
        nodes.push(block(outcome.message, 'Outcome message'));
      }
      if (outcome.variables !== undefined) {
        nodes.push(el('p', { className: 'sub', text: 'Variables' }));
        nodes.push(block(pretty(outcome.variables), 'Outcome variables'));
      }
    }
    if (Array.isArray(answer.warnings) && answer.warnings.length > 0) {
      nodes.push(el('p', { className: 'sub', text: 'Warnings' }));
      nodes.push(
        el('ul', { className: 'warnings' }, answer.warnings.map((w) => el('li', { text: pretty(w) })))
      );
    }
    fill(panel, nodes);
  }

  function showRejected(status, text) {
    const panel = panels.outcome;
    panel.className = 'outcome rejected';
    panel.dataset.kind = 'rejected';
    const words = status === 503 ? 'Busy' : status === 400 ? 'Rejected' : 'Answer';
    fill(panel, [
      el('p', { className: 'kind', text: words + ' (HTTP ' + status + ')' }),
      block(bodyText(text), 'Answer of the preview route'),
    ]);
  }

  function showRequest(request) {
    if (!request) return emptyPanel(panels.request, 'No request.');
    fill(panels.request, [
      el('p', { className: 'line' }, [el('strong', { text: request.method }), el('code', { text: request.url })]),
      headerTable(request.headers, 'Headers'),
      el('p', { className: 'sub', text: 'Body' }),
      request.body === '' ? el('p', { className: 'empty', text: 'No body.' }) : block(bodyText(request.body), 'Request body'),
    ]);
  }

  function showResponse(response) {
    if (!response) return emptyPanel(panels.response, 'No response.');
    fill(panels.response, [
      el('p', { className: 'line' }, [el('strong', { text: 'Status' }), el('code', { text: String(response.statusCode) })]),
      headerTable(response.headers, 'Headers'),
      el('p', { className: 'sub', text: response.truncated ? 'Body (cut)' : 'Body' }),
      response.body === '' ? el('p', { className: 'empty', text: 'No body.' }) : block(bodyText(response.body), 'Response body'),
    ]);
  }

  function showParams(params) {
    if (!Array.isArray(params) || params.length === 0) return emptyPanel(panels.params, 'No parameters.');
    const head = el('tr', null, ['Name', 'Type', 'Example'].map((t) => el('th', { scope: 'col', text: t })));
    const rows = params.map((p) =>
      el('tr', null, [
        el('td', null, [el('code', { text: p.name })]),
        el('td', { text: p.type }),
        el('td', null, [el('code', { text: JSON.stringify(p.example) })]),
      ])
    );
    fill(panels.params, [el('table', null, [el('thead', null, [head]), el('tbody', null, rows)])]);
  }

  function showRendered(rendered) {
    if (rendered === undefined) return emptyPanel(panels.rendered, 'Nothing rendered.');
    fill(panels.rendered, [block(pretty(rendered), 'Rendered description')]);
  }

  function showTimings(timings) {
    const names = Object.keys(timings || {});
    if (names.length === 0) return emptyPanel(panels.timings, 'No timings.');
    const rows = names.map((name) =>
      el('tr', null, [el('th', { scope: 'row', text: name }), el('td', { text: String(timings[name]) })])
    );
    fill(panels.timings, [el('table', null, [el('tbody', null, rows)])]);
  }

  function clearPanels() {
    showRequest(undefined);
    showResponse(undefined);
    showParams(undefined);
    showRendered(undefined);
    showTimings(undefined);
  }

  function showAnswer(answer) {
    showOutcome(answer);
    showRequest(answer.request);
    showResponse(answer.response);
    showParams(answer.params);
    showRendered(answer.rendered);
    showTimings(answer.timings);
  }

  // --- history ---------------------------------------------------------------------------

  function loadHistory() {
    try {
      const list = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
      return Array.isArray(list) ? list : [];
    } catch (e) {
      return [];
    }
  }

  function saveHistory(list) {
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(list.slice(0, HISTORY_LIMIT)));
    } catch (e) {
      // Storage full or off: the run still counts, it is just not kept.
    }
  }

  function summary(entry) {
    try {
      const config = JSON.parse(entry.config);
      if (config && typeof config === 'object') {
        return (config.method || 'GET') + ' ' + (config.url || '');
      }
    } catch (e) {
      // shown as text below
    }
    return entry.config.replace(/\s+/g, ' ').slice(0, 60);
  }

  function drawHistory() {
    const list = loadHistory();
    const box = $('history');
    if (list.length === 0) {
      box.replaceChildren(el('li', { className: 'empty', text: 'No runs yet.' }));
      return;
    }
    box.replaceChildren.apply(
      box,
      list.map((entry, index) => {
        const when = new Date(entry.at);
        const button = el('button', { type: 'button', 'data-index': String(index) }, [
          el('span', { className: 'when', text: when.toLocaleTimeString() }),
          el('span', { className: 'what', text: summary(entry) }),
          el('span', { className: 'when', text: entry.result || '' }),
        ]);
        button.addEventListener('click', () => restore(entry));
        return el('li', null, [button]);
      })
    );
  }

  function remember(result) {
    const entry = currentFields();
    entry.at = Date.now();
    entry.result = result;
    const list = loadHistory();
    list.unshift(entry);
    saveHistory(list);
    drawHistory();
  }

  function restore(entry) {
    fields.config.value = entry.config || '';
    fields.variables.value = entry.variables || '';
    fields.elementId.value = entry.elementId || '';
    fields.send.checked = entry.send !== false;
    setStatus('Restored a run from ' + new Date(entry.at).toLocaleString() + '.');
    fields.config.focus();
  }

  // --- running ---------------------------------------------------------------------------

  function setStatus(text) {
    $('status').textContent = text;
  }

  async function run() {
    if (running) return;
    const body = buildBody();
    if (!body) {
      setStatus('Not sent: fix the JSON error first.');
      const bad = document.querySelector('textarea[aria-invalid="true"]');
      if (bad) bad.focus();
      return;
    }
    running = true;
    $('run').disabled = true;
    setStatus('Running…');
    let result = '';
    try {
      const reply = await fetch(PREVIEW_PATH, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
        credentials: 'same-origin',
      });
      const text = await reply.text();
      let answer;
      if (reply.status === 200) {
        try {
          answer = JSON.parse(text);
        } catch (e) {
          answer = undefined;
        }
      }
      if (answer && typeof answer === 'object') {
        showAnswer(answer);
        result = answer.outcome ? KIND_WORDS[answer.outcome.kind] || answer.outcome.kind : 'not sent';
      } else {
        clearPanels();
        showRejected(reply.status, text);
        result = 'HTTP ' + reply.status;
      }
      setStatus('Done: ' + result + '.');
      // On a narrow screen the panels sit below the fields: bring the outcome into view.
      if (window.matchMedia('(max-width: 900px)').matches) {
        panels.outcome.closest('section').scrollIntoView({ block: 'start' });
      }
    } catch (err) {
      clearPanels();
      showRejected(0, 'The service did not answer: ' + err.message);
      result = 'no answer';
      setStatus('The service did not answer.');
    } finally {
      running = false;
      $('run').disabled = false;
    }
    remember(result);
  }

  // --- curl ------------------------------------------------------------------------------

  function shellQuote(text) {
    return "'" + text.replace(/'/g, "'\\''") + "'";
  }

  async function copyCurl() {
    const body = buildBody();
    if (!body) {
      setStatus('Not copied: fix the JSON error first.');
      return;
    }
    const command =
      'curl -X POST ' +
      shellQuote(location.origin + PREVIEW_PATH) +
      " -H 'Content-Type: application/json' -d " +
      shellQuote(JSON.stringify(body));
    const box = $('curl-text');
    box.value = command;
    $('curl-box').hidden = false;
    try {
      await navigator.clipboard.writeText(command);
      setStatus('curl command copied.');
    } catch (e) {
      box.focus();
      box.select();
      setStatus('Copy the selected curl command (the browser did not allow copying).');
    }
  }

  // --- examples --------------------------------------------------------------------------

  function setupExamples() {
    const select = $('examples');
    EXAMPLES.forEach((example, index) => {
      select.append(el('option', { value: String(index), text: example.name }));
    });
    select.addEventListener('change', () => {
      const example = EXAMPLES[Number(select.value)];
      if (!select.value || !example) return;
      fields.config.value = JSON.stringify(example.config, null, 2);
      fields.variables.value = JSON.stringify(example.variables, null, 2);
      setStatus('Example loaded: ' + example.name + '.');
    });
  }

  // --- start -----------------------------------------------------------------------------

  setupExamples();
  if (fields.config.value.trim() === '') {
    fields.config.value = JSON.stringify(EXAMPLES[0].config, null, 2);
    fields.variables.value = JSON.stringify(EXAMPLES[0].variables, null, 2);
  }
  drawHistory();
  $('form').addEventListener('submit', (event) => {
    event.preventDefault();
    run();
  });
  $('copy-curl').addEventListener('click', copyCurl);
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === 'Enter') {
      event.preventDefault();
      run();
    }
  });
  document.documentElement.dataset.ready = 'true';
})();
