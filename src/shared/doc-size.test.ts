import { describe, expect, it } from "vitest";
import * as Y from "yjs";
import { wouldOutgrow } from "./doc-size";

const exact = (doc: Y.Doc) => Y.encodeStateAsUpdate(doc).length;

describe("wouldOutgrow", () => {
  it("agrees with the exact state size across inserts, deletes and remote updates", () => {
    const doc = new Y.Doc();
    const text = doc.getText("content");
    const other = new Y.Doc();
    const steps: (() => void)[] = [
      () => text.insert(0, "x".repeat(5000)),
      () => text.delete(0, 4000),
      () => {
        other.getText("content").insert(0, "remote ".repeat(300));
        Y.applyUpdate(doc, Y.encodeStateAsUpdate(other));
      },
      () => text.insert(text.length, "y".repeat(20_000)),
      () => text.delete(0, text.length),
    ];
    for (const step of steps) {
      step();
      const size = exact(doc);
      // Just below, at and above the limit the answer is the exact one.
      for (const [growth, max] of [
        [10, size + 10],
        [11, size + 10],
        [0, size - 1],
        [100, size + 1000],
      ]) {
        expect([growth, max, wouldOutgrow(doc, growth, max)]).toEqual([growth, max, size + growth > max]);
      }
    }
  });

  it("a document that shrank is not refused on a stale bound", () => {
    const doc = new Y.Doc();
    const text = doc.getText("content");
    expect(wouldOutgrow(doc, 0, 1_000_000)).toBe(false);
    for (let i = 0; i < 50; i++) {
      text.insert(0, "z".repeat(10_000));
      text.delete(0, 10_000);
    }
    // The updates sum to far more than the small state left behind.
    expect(exact(doc)).toBeLessThan(200_000);
    expect(wouldOutgrow(doc, 1000, 200_000)).toBe(false);
  });
});
