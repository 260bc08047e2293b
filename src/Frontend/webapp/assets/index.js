// A generic editor for instruments without a front end of their own: it lists
// the module instances of the full state dump with their parameters, follows
// the value notifications, shows errors and warnings, and plays notes from a
// one-octave keyboard. It talks only through the plug-in's message handler.

const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sendToEngine;

function post(domain, action, parameters) {
  const command = { domain, command: { action, parameters: parameters || {} } };
  if (handler) handler.postMessage(JSON.stringify(command));
}

const controls = new Map(); // "instance/parameter" -> { input, display }

function element(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children || []) node.append(child);
  return node;
}

function parameterRow(instanceID, p) {
  const key = instanceID + "/" + p.parameterID;
  const display = element("span", { textContent: p.displayValue != null ? String(p.displayValue) : "" });
  let input;
  const send = (value) => post("module", "changeParameter", { instanceID, parameterID: p.parameterID, value });
  if (p.type === "bool") {
    input = element("input", { type: "checkbox", checked: !!p.value });
    input.addEventListener("change", () => send(input.checked));
  } else if (p.type === "enum") {
    input = element("select");
    (p.options || []).forEach((o, i) => input.append(element("option", { value: String(i), textContent: o })));
    input.value = String(p.value);
    input.addEventListener("change", () => send(Number(input.value)));
  } else {
    const isInt = p.type === "int";
    input = element("input", { type: "range", min: isInt ? p.min : 0, max: isInt ? p.max : 1, step: isInt ? 1 : 0.001 });
    input.value = String(p.value);
    input.addEventListener("input", () => send(isInt ? Math.round(Number(input.value)) : Number(input.value)));
  }
  controls.set(key, { input, display, type: p.type });
  return element("label", { className: "parameter" }, [element("span", { textContent: p.parameterName || p.parameterID }), input, display]);
}

function showInstance(instance) {
  const id = "instance-" + instance.instanceID;
  const old = document.getElementById(id);
  const box = element("section", { className: "instance", id }, [
    element("h2", { textContent: (instance.moduleName || instance.moduleID || "") + " — " + instance.instanceID })]);
  for (const p of instance.parameters || []) if (p && p.parameterID != null) box.append(parameterRow(instance.instanceID, p));
  if (old) old.replaceWith(box); else document.getElementById("instances").append(box);
}

// Module instances may sit anywhere in a notification's parameters.
function findInstances(value, found) {
  if (Array.isArray(value)) value.forEach((v) => findInstances(v, found));
  else if (value && typeof value === "object") {
    if (typeof value.instanceID === "string" && Array.isArray(value.parameters)) found.push(value);
    else Object.values(value).forEach((v) => findInstances(v, found));
  }
  return found;
}

function showMessage(kind, parameters) {
  const text = parameters.message || parameters.text || JSON.stringify(parameters);
  const list = document.getElementById("messages");
  list.prepend(element("div", { className: kind, textContent: kind + ": " + text }));
}

function apply(notification) {
  if (!notification || typeof notification !== "object") return;
  const domain = notification.domain;
  const body = notification.notification || {};
  const parameters = body.parameters || {};
  if (domain === "error" || domain === "warning") { showMessage(domain, parameters); return; }
  if (body.action === "parameterChanged") {
    const control = controls.get(parameters.instanceID + "/" + parameters.parameterID);
    if (control) {
      if (control.type === "bool") control.input.checked = !!parameters.value;
      else control.input.value = String(parameters.value);
      if (parameters.displayValue != null) control.display.textContent = String(parameters.displayValue);
    }
    return;
  }
  findInstances(parameters, []).forEach(showInstance);
}

const replies = [];

window.app = {
  update(notifications) { (Array.isArray(notifications) ? notifications : [notifications]).forEach(apply); },
  onReply(reply) { replies.push(reply); document.body.dataset.replies = String(replies.length); },
  push() {},
  replies,
  post,
};

function buildKeyboard() {
  const keyboard = document.getElementById("keyboard");
  const whites = [0, 2, 4, 5, 7, 9, 11, 12], blacks = { 1: 0, 3: 1, 6: 3, 8: 4, 10: 5 };
  const base = 60;
  const key = (offset, className, left) => {
    const node = element("div", { className: "key " + className, title: String(base + offset) });
    node.style.left = left + "px";
    const on = () => { node.classList.add("down"); post("midi", "NoteOn", { note: base + offset, velocity: 100, channel: 0 }); };
    const off = () => { if (!node.classList.contains("down")) return; node.classList.remove("down"); post("midi", "NoteOff", { note: base + offset, velocity: 0, channel: 0 }); };
    node.addEventListener("mousedown", on);
    node.addEventListener("mouseup", off);
    node.addEventListener("mouseleave", off);
    keyboard.append(node);
  };
  whites.forEach((offset, i) => key(offset, "white", i * 40));
  for (const [offset, after] of Object.entries(blacks)) key(Number(offset), "black", after * 40 + 27);
}

buildKeyboard();
post("ui-global", "full-state-dump");
