// jsdom's Blob has no promise readers (`arrayBuffer`, `text`); the webview's has. Importing this
// module adds them through FileReader, for tests that read files the page was handed.

function readAs<T>(blob: Blob, how: 'readAsArrayBuffer' | 'readAsText'): Promise<T> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result as T);
    r.onerror = () => reject(r.error);
    r[how](blob);
  });
}

Blob.prototype.arrayBuffer ??= function (this: Blob) {
  return readAs<ArrayBuffer>(this, 'readAsArrayBuffer');
};
Blob.prototype.text ??= function (this: Blob) {
  return readAs<string>(this, 'readAsText');
};
