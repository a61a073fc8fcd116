/* The live dashboard: polls /bin/status, draws one card per channel and
 * keeps the last minutes of figures for the plots while the page is open.
 * Plain DOM and SVG: nothing to build or fetch besides this file. */
(function () {
  'use strict';

  var POLL_MS = 2000;
  var HISTORY_MS = 10 * 60 * 1000;
  var COLOURS = ['#1f6feb', '#d97706', '#059669', '#9333ea', '#dc2626', '#0891b2', '#65a30d', '#db2777'];

  var history = {};   /* "engine/id" -> [{t, round, dl: [], head: [], age}] */
  var cards = {};     /* "engine/id" -> card element */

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

  function record(key, ch, now) {
    var h = history[key] || (history[key] = []);
    var last = h[h.length - 1];
    if (!last || last.round !== ch.roundcount || now - last.t >= Math.max(POLL_MS, (ch.roundTime || 2) * 1000)) {
      h.push({
        t: now,
        round: ch.roundcount,
        dl: ch.profiles.map(function (p) { return p.dlbitrate; }),
        head: ch.profiles.map(function (p) { return p.headroom; }),
        age: ch.manifest_age
      });
    }
    while (h.length && now - h[0].t > HISTORY_MS) h.shift();
    return h;
  }

  /* One small plot: a line per series over the kept history. */
  function plot(title, points, series, unit, format) {
    var w = 300, hgt = 70, pad = 2;
    var now = Date.now();
    var t0 = points.length ? Math.min(points[0].t, now - 60000) : now - 60000;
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
    var minutes = Math.max(1, Math.round((now - t0) / 60000));
    return '<div class="plot"><h4>' + esc(title) + ' <span class="scale">top ' + esc(format(max) + unit) +
      ' · last ' + minutes + ' min</span></h4>' +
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
        '<td class="br" data-value="' + esc(p.bitrate) + '">' + rate(p.bitrate) + '</td>' +
        '<td class="dl" data-value="' + esc(p.dlbitrate) + '">' + rate(p.dlbitrate) + '</td>' +
        '<td class="ab" data-value="' + esc(p.actual_bitrate) + '">' + rate(p.actual_bitrate) + '</td>' +
        '<td class="hr">' + num(p.headroom) + '%</td>' +
        '<td class="seq">' + num(p.sequence) + '</td>' +
        '<td class="age">' + num(p.sequence_age) + ' s</td>' +
        '<td class="len">' + num(p.chunklength, 2) + ' s</td>' +
        '<td class="size">' + num(p.size) + '</td>' +
        '<td class="perr">' + (p.alarmid ? esc(p.alarmid + ' ' + p.alarmtxt) : '') + '</td>' +
        '<td class="an">' + analysisBadges(ch, slot) + '</td></tr>';
    }).join('');
  }

  function cardHtml(key, ch, points) {
    if (!ch.readable) {
      return '<div class="head"><span class="badge">UNREADABLE</span><span class="name">engine ' + ch.engine +
        ' channel ' + ch.id + '</span></div><div class="error">' + esc(ch.error) + '</div>';
    }
    var stale = ch.document_age_seconds !== null && ch.document_age_seconds > staleAfter(ch);
    var badge = ch.alarmid ? 'ALARM ' + ch.alarmid : stale ? 'STALLED' : 'OK';
    var thumb = ch.thumbnail ?
      '<img class="thumb" alt="thumbnail" src="' + esc(ch.thumbnail) + '">' :
      '<div class="thumb none">no thumbnail</div>';
    var profiles = ch.profiles;
    return '<div class="head"><span class="badge">' + esc(badge) + '</span>' +
      '<span class="name">' + esc(ch.name) + '</span>' +
      '<span class="meta">' + esc(ch.type) + ' · engine ' + ch.engine + ' · channel ' + ch.id +
      ' · round ' + num(ch.roundcount) + ' · ' + num(ch.roundTime) + ' s rounds · ' +
      num(ch.profile_count) + ' profiles · written ' + num(ch.document_age_seconds) + ' s ago</span>' +
      '<span class="busy' + (ch.active ? ' on' : '') + '" title="in work"></span></div>' +
      '<div class="error">' + (ch.alarmid ? esc(ch.alarmtxt) : stale ? 'status document not rewritten for ' +
        ch.document_age_seconds + ' s' : '') + '</div>' +
      '<div class="body">' + thumb + '<table><thead><tr><th>profile</th><th>bit/s</th><th>download</th>' +
      '<th>actual</th><th>headroom</th><th>sequence</th><th>age</th><th>chunk</th><th>bytes</th><th>error</th>' +
      '<th>analysis</th>' +
      '</tr></thead><tbody>' + profileRows(ch) + '</tbody></table></div>' +
      '<div class="plots">' +
      plot('download bit/s', points, profiles.map(function (p, i) {
        return {value: function (pt) { return pt.dl[i]; }};
      }), 'bit/s', rate) +
      plot('headroom', points, profiles.map(function (p, i) {
        return {value: function (pt) { return pt.head[i]; }};
      }), '%', function (v) { return Math.round(v) + ' '; }) +
      plot('manifest age', points, [{value: function (pt) { return pt.age; }}], 's',
        function (v) { return Math.round(v) + ' '; }) +
      '</div>' + legend(profiles);
  }

  function render(doc) {
    var now = Date.now();
    var main = document.getElementById('channels');
    var seen = {};
    var total = 0, alarms = 0, stalled = 0, unreadable = 0;
    doc.engines.forEach(function (engine) {
      engine.channels.forEach(function (ch) {
        var key = ch.engine + '/' + ch.id;
        seen[key] = true;
        total++;
        var card = cards[key];
        if (!card) {
          card = cards[key] = document.createElement('section');
          card.className = 'card';
          card.setAttribute('data-key', key);
          main.appendChild(card);
        }
        var points = ch.readable ? record(key, ch, now) : [];
        var stale = ch.readable && ch.document_age_seconds !== null && ch.document_age_seconds > staleAfter(ch);
        if (!ch.readable) unreadable++;
        else if (ch.alarmid) alarms++;
        else if (stale) stalled++;
        card.className = 'card' + (!ch.readable ? ' unreadable' : ch.alarmid ? ' alarm' : stale ? ' stale' : '');
        card.setAttribute('data-name', ch.readable ? ch.name : '');
        card.innerHTML = cardHtml(key, ch, points);
      });
    });
    Object.keys(cards).forEach(function (key) {
      if (!seen[key]) {
        cards[key].remove();
        delete cards[key];
        delete history[key];
      }
    });
    document.getElementById('empty').hidden = total > 0;
    document.getElementById('summary').textContent = total + ' channels · ' + alarms + ' in alarm · ' +
      stalled + ' stalled · ' + unreadable + ' unreadable';
    document.getElementById('updated').textContent = 'updated ' + new Date(now).toLocaleTimeString();
  }

  function poll() {
    fetch('/bin/status', {cache: 'no-store'})
      .then(function (r) {
        if (!r.ok) throw new Error('HTTP ' + r.status);
        return r.json();
      })
      .then(render)
      .catch(function (e) {
        document.getElementById('summary').textContent = 'status unavailable: ' + e.message;
      })
      .then(function () { setTimeout(poll, POLL_MS); });
  }

  poll();
}());
