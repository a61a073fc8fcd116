/* The live dashboard: polls /bin/status, draws one card per channel and
 * keeps the last minutes of figures for the plots while the page is open.
 * Plain DOM and SVG: nothing to build or fetch besides this file. */
(function () {
  'use strict';

  var POLL_MS = 2000;
  var HISTORY_MS = 10 * 60 * 1000;
  var SERVED_REFRESH_MS = 60 * 1000; /* how often a card asks the recorder's history again */
  var RANGES = [600, 86400];         /* the plots' spans on offer, seconds */
  var COLOURS = ['#1f6feb', '#d97706', '#059669', '#9333ea', '#dc2626', '#0891b2', '#65a30d', '#db2777'];

  /* Worst first: the overview's order and the summary's counts. */
  var SEVERITY = ['alarm', 'degraded', 'stalled', 'unreadable', 'ok'];

  var history = {};   /* "engine/id" -> [{t, round, dl: [], head: [], age}]; kept when a card goes */
  var cards = {};     /* "engine/id" -> card element */
  var alarms = {};    /* "engine/id" -> {code, since}: when the page first saw the channel's alarm */
  var lastDoc = null; /* the last status that arrived */
  var lost = null;    /* {since, why} while polls fail */
  var filter = null;  /* a state from SEVERITY: only its cards are shown */
  var served = {};    /* "engine/id" -> the recorder's history: {points, incidents, range, fetched, pending} */

  function reportError(text) {
    var pre = document.getElementById('script-errors');
    pre.hidden = false;
    pre.textContent += text + '\n';
  }
  window.addEventListener('error', function (e) { reportError('error: ' + e.message); });
  window.addEventListener('unhandledrejection', function (e) { reportError('rejection: ' + e.reason); });

  function esc(s) {
    return String(s === null || s === undefined ? '' : s).replace(/[&<>"']/g, function (c) {
      return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
    });
  }

  function rate(bps) {
    if (bps === null || bps === undefined) return '–';
    if (bps >= 1e6) return (bps / 1e6).toFixed(bps >= 1e8 ? 0 : 1) + ' M';
    return Math.round(bps / 1e3) + ' k';
  }

  function num(v, digits) {
    if (v === null || v === undefined) return '–';
    return digits ? Number(v).toFixed(digits) : String(v);
  }

  function staleAfter(ch) {
    return Math.max(30, 3 * (ch.roundTime || 0));
  }

  function profilesInAlarm(ch) {
    return (ch.profiles || []).filter(function (p) { return p.alarmid; });
  }

  function stateOf(ch) {
    if (!ch.readable) return 'unreadable';
    if (ch.alarmid) return 'alarm';
    if (profilesInAlarm(ch).length) return 'degraded';
    if (ch.document_age_seconds !== null && ch.document_age_seconds > staleAfter(ch)) return 'stalled';
    return 'ok';
  }

  function clock(t) { return new Date(t).toLocaleTimeString(); }

  function keyOrder(key) {
    var parts = key.split('/');
    return [Number(parts[0]), Number(parts[1])];
  }

  function before(a, b) {
    var x = keyOrder(a), y = keyOrder(b);
    return x[0] < y[0] || (x[0] === y[0] && x[1] < y[1]);
  }

  /* Alarm durations: since the recorder saw the alarm raised, else since
   * the page first saw the code. */
  function alarmSince(key, ch, now) {
    if (!ch.readable || !ch.alarmid) {
      delete alarms[key];
      return null;
    }
    var s = served[key];
    var open = s && s.incidents && s.incidents.filter(function (i) {
      return i.profile === '' && i.end === null && i.code === ch.alarmid;
    })[0];
    if (open) return open.start * 1000;
    var a = alarms[key];
    if (!a || a.code !== ch.alarmid) a = alarms[key] = {code: ch.alarmid, since: now};
    return a.since;
  }

  /* Short-term loudness (LUFS) per profile slot from the extractor's
   * content analysis; null where it measured none. */
  function contentLoudness(ch) {
    var doc = ch.analysis && ch.analysis.content;
    return ch.profiles.map(function (p, slot) {
      var q = doc && (doc.profiles || []).filter(function (r) { return r.id === slot; })[0];
      var v = q && q.figures ? q.figures.loudness_short_term : undefined;
      return typeof v === 'number' ? v : null;
    });
  }

  function record(key, ch, now) {
    var h = history[key] || (history[key] = []);
    var last = h[h.length - 1];
    if (!last || last.round !== ch.roundcount || now - last.t >= Math.max(POLL_MS, (ch.roundTime || 2) * 1000)) {
      h.push({
        t: now,
        round: ch.roundcount,
        dl: ch.profiles.map(function (p) { return p.dlbitrate; }),
        head: ch.profiles.map(function (p) { return p.headroom; }),
        age: ch.manifest_age,
        loud: contentLoudness(ch)
      });
    }
    while (h.length && now - h[0].t > HISTORY_MS) h.shift();
    return h;
  }

  function servedFor(key) {
    return served[key] || (served[key] = {points: [], incidents: null, range: RANGES[0], fetched: 0, pending: false});
  }

  /* The recorder's samples as plot points: [t, slot, download, headroom, age, alarm] rows. */
  function historyPoints(h) {
    var byTime = {}, points = [];
    h.samples.forEach(function (row) {
      var p = byTime[row[0]];
      if (!p) {
        p = byTime[row[0]] = {t: row[0] * 1000, dl: [], head: [], age: null};
        points.push(p);
      }
      p.dl[row[1]] = row[2];
      p.head[row[1]] = row[3];
      if (row[4] !== null && (p.age === null || row[4] > p.age)) p.age = row[4];
    });
    return points;
  }

  /* Asks the recorder for the card's history now and then; without a
   * recorder the plots keep what the page saw itself. */
  function fetchServed(key, force) {
    var s = servedFor(key);
    if (s.pending || (!force && Date.now() - s.fetched < SERVED_REFRESH_MS)) return;
    s.pending = true;
    var parts = key.split('/');
    fetch('/bin/history?engine=' + parts[0] + '&channel=' + parts[1] + '&since=-' + s.range, {cache: 'no-store'})
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (h) {
        s.points = historyPoints(h);
        s.incidents = h.incidents;
        s.fetched = Date.now();
        s.pending = false;
        scheduleRender();
      })
      .catch(function () {
        s.fetched = Date.now();
        s.pending = false;
      });
  }

  /* Answers of several cards' histories redraw once. */
  var renderQueued = false;
  function scheduleRender() {
    if (renderQueued) return;
    renderQueued = true;
    setTimeout(function () {
      renderQueued = false;
      if (lastDoc && !lost) render(lastDoc);
    }, 50);
  }

  function pointsFor(key) {
    var s = served[key], live = history[key] || [];
    if (!s || !s.points.length) return live;
    var last = s.points[s.points.length - 1].t;
    return s.points.concat(live.filter(function (p) { return p.t > last; }));
  }

  function incidentList(key, now) {
    var s = served[key];
    if (!s || !s.incidents || !s.incidents.length) return '';
    return '<ul class="incidents">' + s.incidents.slice(0, 3).map(function (i) {
      var end = i.end === null ? now : i.end * 1000;
      return '<li' + (i.end === null ? ' class="open"' : '') + '>' + esc(clock(i.start * 1000)) + ' ' +
        esc((i.profile ? i.profile + ': ' : '') + i.code + ' ' + i.text) + ' · ' +
        (i.end === null ? 'for ' : '') + minutes(end - i.start * 1000) + '</li>';
    }).join('') + '</ul>';
  }

  /* One small plot: a line per series over the kept history. */
  function plot(title, points, series, unit, format, span) {
    var w = 300, hgt = 70, pad = 2;
    var now = Date.now();
    var t0 = points.length ? Math.min(points[0].t, now - 60000) : now - 60000;
    if (span) t0 = Math.max(t0, now - span * 1000);
    points = points.filter(function (p) { return p.t >= t0; });
    var max = 0;
    series.forEach(function (s) {
      points.forEach(function (p) { var v = s.value(p); if (v !== null && v !== undefined && v > max) max = v; });
    });
    var top = max > 0 ? max * 1.15 : 1;
    var x = function (t) { return pad + (w - 2 * pad) * (t - t0) / Math.max(1, now - t0); };
    var y = function (v) { return hgt - pad - (hgt - 2 * pad) * v / top; };
    var lines = series.map(function (s, i) {
      var pts = points.filter(function (p) { var v = s.value(p); return v !== null && v !== undefined; })
        .map(function (p) { return x(p.t).toFixed(1) + ',' + y(s.value(p)).toFixed(1); });
      if (!pts.length) return '';
      var colour = COLOURS[i % COLOURS.length];
      if (pts.length === 1) {
        var xy = pts[0].split(',');
        return '<circle cx="' + xy[0] + '" cy="' + xy[1] + '" r="2" fill="' + colour + '"/>';
      }
      return '<polyline fill="none" stroke-width="1.5" stroke="' + colour + '" points="' + pts.join(' ') + '"/>';
    }).join('');
    var shown = Math.max(1, Math.round((now - t0) / 60000));
    return '<div class="plot"><h4>' + esc(title) + ' <span class="scale">top ' + esc(format(max) + unit) +
      ' · last ' + (shown >= 120 ? Math.round(shown / 60) + ' h' : shown + ' min') + '</span></h4>' +
      '<svg viewBox="0 0 ' + w + ' ' + hgt + '" preserveAspectRatio="none" role="img" aria-label="' + esc(title) + '">' +
      lines + '</svg></div>';
  }

  function legend(profiles) {
    return '<div class="legend">' + profiles.map(function (p, i) {
      return '<span style="color:' + COLOURS[i % COLOURS.length] + '">&#9632; ' + esc(p.name) + '</span>';
    }).join('') + '</div>';
  }

  /* One badge per analysis source of the profile: green ok, red alarm
   * (amber when only second-priority checks are in alarm), grey when the
   * producer could not measure; the alarmed checks and evidence on hover. */
  function analysisBadges(ch, slot) {
    var analysis = ch.analysis || {};
    return Object.keys(analysis).sort().map(function (source) {
      var doc = analysis[source];
      var p = (doc.profiles || []).filter(function (q) { return q.id === slot; })[0];
      if (!doc.error && !p) return '';
      var state = 'ok', lines = [source + (p ? ' · sequence ' + p.sequence : '')];
      if (doc.error || (p && p.error)) {
        state = 'err';
        lines.push(doc.error || p.error);
      } else {
        var alarmed = p.checks.filter(function (c) { return c.state === 'alarm'; });
        if (alarmed.length) {
          state = alarmed.some(function (c) { return c.priority !== 2; }) ? 'alarm' : 'warn';
          alarmed.forEach(function (c) {
            lines.push(c.name + ': ' + c.value + ' in the last, ' + c.total + ' in all' +
              (c.evidence ? ' (' + c.evidence + ')' : ''));
          });
        } else {
          lines.push('all ' + p.checks.length + ' checks ok');
        }
      }
      return '<span class="abadge ' + state + '" data-source="' + esc(source) + '" data-state="' + state +
        '" title="' + esc(lines.join('\n')) + '">' + esc(source) + '</span>';
    }).join('');
  }

  function profileRows(ch) {
    return ch.profiles.map(function (p, slot) {
      return '<tr data-profile="' + esc(p.name) + '" class="' + (p.active ? 'active' : '') + '">' +
        '<td>' + esc(p.name) + '</td>' +
        '<td class="perr" title="' + (p.alarmid ? esc(p.alarmid + ' ' + p.alarmtxt) : '') + '">' +
        (p.alarmid ? esc(p.alarmid + ' ' + p.alarmtxt) : '') + '</td>' +
        '<td class="an">' + analysisBadges(ch, slot) + '</td>' +
        '<td class="br" data-value="' + esc(p.bitrate) + '">' + rate(p.bitrate) + '</td>' +
        '<td class="dl" data-value="' + esc(p.dlbitrate) + '">' + rate(p.dlbitrate) + '</td>' +
        '<td class="ab" data-value="' + esc(p.actual_bitrate) + '">' + rate(p.actual_bitrate) + '</td>' +
        '<td class="hr">' + num(p.headroom) + '%</td>' +
        '<td class="seq">' + num(p.sequence) + '</td>' +
        '<td class="age">' + num(p.sequence_age) + ' s</td>' +
        '<td class="len">' + num(p.chunklength, 2) + ' s</td>' +
        '<td class="size">' + num(p.size) + '</td></tr>';
    }).join('');
  }

  function minutes(ms) { return Math.max(0, Math.floor(ms / 60000)) + ' min'; }

  function cardHtml(key, ch, points, state, now) {
    var unknown = lost ? '<div class="unknown-note">no status since ' + esc(clock(lost.since)) + ' (' +
      esc(lost.why) + '); last known state below</div>' : '';
    if (!ch.readable) {
      return '<div class="head"><span class="badge">' + (lost ? 'UNKNOWN' : 'UNREADABLE') +
        '</span><span class="name">engine ' + ch.engine + ' channel ' + ch.id + '</span></div>' + unknown +
        '<div class="error">' + esc(ch.error) + '</div>';
    }
    var failing = profilesInAlarm(ch);
    var since = alarmSince(key, ch, now);
    var badge = lost ? 'UNKNOWN' :
      state === 'alarm' ? 'ALARM ' + ch.alarmid + ' for ' + minutes(now - since) :
      state === 'degraded' ? 'DEGRADED ' + failing.length + '/' + ch.profiles.length :
      state === 'stalled' ? 'STALLED' : 'OK';
    var error = ch.alarmid ? esc(ch.alarmtxt) :
      failing.length ? failing.map(function (p) {
        return esc(p.name) + ': ' + esc(p.alarmid + ' ' + p.alarmtxt);
      }).join(' · ') :
      state === 'stalled' ? 'status document not rewritten for ' + ch.document_age_seconds + ' s' : '';
    var written = lost ? 'last status ' + clock(lost.since) : 'written ' + num(ch.document_age_seconds) + ' s ago';
    var thumb = ch.thumbnail ?
      '<img class="thumb" alt="thumbnail" src="' + esc(ch.thumbnail) + '">' :
      '<div class="thumb none">no thumbnail</div>';
    var profiles = ch.profiles;
    var span = servedFor(key).range;
    return '<div class="head"><span class="badge">' + esc(badge) + '</span>' +
      '<span class="name">' + esc(ch.name) + '</span>' +
      '<span class="meta">' + esc(ch.type) + ' · engine ' + ch.engine + ' · channel ' + ch.id +
      ' · round ' + num(ch.roundcount) + ' · ' + num(ch.roundTime) + ' s rounds · ' +
      num(ch.profile_count) + ' profiles · ' + written + '</span>' +
      '<span class="busy' + (ch.active && !lost ? ' on' : '') + '" title="in work"></span></div>' + unknown +
      '<div class="error">' + error + '</div>' +
      '<div class="body">' + thumb + '<table><thead><tr><th>profile</th><th>error</th><th>analysis</th><th>bit/s</th>' +
      '<th>download</th><th>actual</th><th>headroom</th><th>sequence</th><th>age</th><th>chunk</th><th>bytes</th>' +
      '</tr></thead><tbody>' + profileRows(ch) + '</tbody></table></div>' + incidentList(key, now) +
      '<div class="plots">' +
      plot('download bit/s', points, profiles.map(function (p, i) {
        return {value: function (pt) { return pt.dl[i]; }};
      }), 'bit/s', rate, span) +
      plot('headroom', points, profiles.map(function (p, i) {
        return {value: function (pt) { return pt.head[i]; }};
      }), '%', function (v) { return Math.round(v) + ' '; }, span) +
      plot('manifest age', points, [{value: function (pt) { return pt.age; }}], 's',
        function (v) { return Math.round(v) + ' '; }, span) +
      loudnessPlot(points, profiles, span) +
      '</div>' + legend(profiles) +
      '<button type="button" class="range" data-key="' + esc(key) + '">' +
      (span === RANGES[0] ? 'show 24 h' : 'show 10 min') + '</button>';
  }

  /* Loudness only for channels the extractor measures sound on; drawn
   * above the -70 LUFS gate, so the line rises with the sound. */
  function loudnessPlot(points, profiles, span) {
    var GATE = 70;
    var any = points.some(function (pt) {
      return pt.loud && pt.loud.some(function (v) { return v !== null; });
    });
    if (!any) return '';
    return plot('loudness (short-term)', points, profiles.map(function (p, i) {
      return {value: function (pt) {
        var v = pt.loud ? pt.loud[i] : null;
        return v === null || v === undefined ? null : Math.max(0, v + GATE);
      }};
    }), ' LUFS', function (v) { return (v - GATE).toFixed(1); }, span);
  }

  function placeCard(main, key, card) {
    var next = null;
    Object.keys(cards).forEach(function (other) {
      if (other !== key && cards[other].parentNode === main && before(key, other) &&
          (!next || before(other, next.getAttribute('data-key')))) next = cards[other];
    });
    main.insertBefore(card, next);
  }

  function applyFilter() {
    Object.keys(cards).forEach(function (key) {
      cards[key].hidden = filter !== null && cards[key].getAttribute('data-state') !== filter;
    });
    Array.prototype.forEach.call(document.querySelectorAll('#counts button'), function (b) {
      b.classList.toggle('chosen', b.getAttribute('data-state') === filter);
    });
  }

  /* The header: one count per state, worst first; a click shows only that state. */
  function summary(counts, total) {
    var el = document.getElementById('summary');
    if (lost) {
      el.textContent = 'status unavailable since ' + clock(lost.since) + ': ' + lost.why;
      el.className = 'lost';
      return;
    }
    el.className = '';
    el.innerHTML = '<span id="counts">' + total + ' channels ' + SEVERITY.map(function (s) {
      return '<button type="button" class="count ' + s + '" data-state="' + s + '">' + counts[s] + ' ' +
        (s === 'alarm' ? 'in alarm' : s) + '</button>';
    }).join('') + '</span>';
  }

  /* Channels not OK, worst first, each a link to its card. */
  function overview(list) {
    var el = document.getElementById('overview');
    var bad = list.filter(function (x) { return x.state !== 'ok'; }).sort(function (a, b) {
      var d = SEVERITY.indexOf(a.state) - SEVERITY.indexOf(b.state);
      return d || (before(a.key, b.key) ? -1 : before(b.key, a.key) ? 1 : 0);
    });
    el.hidden = !bad.length || !!lost;
    el.innerHTML = bad.map(function (x) {
      return '<a class="item ' + x.state + '" href="#card-' + x.key.replace('/', '-') + '" data-key="' + x.key +
        '"><b>' + x.state.toUpperCase() + '</b> ' + esc(x.name) + ' <span>' + esc(x.text) + '</span></a>';
    }).join('');
  }

  function render(doc) {
    var now = Date.now();
    var main = document.getElementById('channels');
    var seen = {};
    var total = 0;
    var counts = {};
    var list = [];
    SEVERITY.forEach(function (s) { counts[s] = 0; });
    doc.engines.forEach(function (engine) {
      engine.channels.forEach(function (ch) {
        var key = ch.engine + '/' + ch.id;
        seen[key] = true;
        total++;
        var card = cards[key];
        if (!card) {
          card = cards[key] = document.createElement('section');
          card.setAttribute('data-key', key);
          card.id = 'card-' + ch.engine + '-' + ch.id;
          placeCard(main, key, card);
        }
        if (ch.readable && !lost) {
          record(key, ch, now);
          fetchServed(key, false);
        }
        var points = pointsFor(key);
        var state = stateOf(ch);
        counts[state]++;
        card.className = 'card ' + (lost ? 'unknown' : state);
        card.setAttribute('data-state', lost ? 'unknown' : state);
        card.setAttribute('data-name', ch.readable ? ch.name : '');
        card.innerHTML = cardHtml(key, ch, points, state, now);
        var failing = ch.readable ? profilesInAlarm(ch) : [];
        list.push({key: key, state: state, name: ch.readable ? ch.name : 'engine ' + ch.engine + ' channel ' + ch.id,
          text: !ch.readable ? ch.error : ch.alarmid ? ch.alarmid + ' ' + ch.alarmtxt :
            failing.length ? failing.length + ' of ' + ch.profiles.length + ' profiles failing' : ''});
      });
    });
    /* A channel that goes (an engine restarting empties its directory)
     * loses its card; its plot history stays for when it comes back. */
    Object.keys(cards).forEach(function (key) {
      if (!seen[key]) {
        cards[key].remove();
        delete cards[key];
      }
    });
    document.getElementById('empty').hidden = total > 0;
    summary(counts, total);
    overview(list);
    applyFilter();
    if (!lost) document.getElementById('updated').textContent = 'updated ' + clock(now);
  }

  function setWall(on) {
    document.body.classList.toggle('wall', on);
    document.getElementById('wall').textContent = on ? 'cards' : 'wall';
  }

  document.addEventListener('click', function (e) {
    var range = e.target.closest && e.target.closest('button.range');
    if (range) {
      var s = servedFor(range.getAttribute('data-key'));
      s.range = s.range === RANGES[0] ? RANGES[1] : RANGES[0];
      fetchServed(range.getAttribute('data-key'), true);
      if (lastDoc) render(lastDoc);
      return;
    }
    if (e.target.id === 'wall') {
      setWall(!document.body.classList.contains('wall'));
      window.history.replaceState(null, '', document.body.classList.contains('wall') ? '#wall' : '#');
      return;
    }
    var b = e.target.closest && e.target.closest('#counts button');
    if (!b) return;
    var s = b.getAttribute('data-state');
    filter = filter === s ? null : s;
    applyFilter();
  });

  function poll() {
    fetch('/bin/status', {cache: 'no-store'})
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(function (doc) {
        lost = null;
        lastDoc = doc;
        render(doc);
      })
      .catch(function (e) {
        /* Every card turns unknown: what they show is no longer known. */
        if (!lost) lost = {since: Date.now(), why: e.message};
        if (lastDoc) render(lastDoc);
        else summary({}, 0);
      })
      .then(function () { setTimeout(poll, POLL_MS); });
  }

  setWall(location.hash === '#wall');
  poll();
}());
