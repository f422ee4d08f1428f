#ifndef VOSTRAKVX_SHAPERECURRENT_HPP
#define VOSTRAKVX_SHAPERECURRENT_HPP

namespace VostraKVX {

// Each inserts the shape computer of one recurrent operator type.
void registerLSTMSize();
void registerRNNSize();
void registerLSTMBlockCellSize();
void registerRNNSequenceGRUSize();

} // namespace VostraKVX

#endif
